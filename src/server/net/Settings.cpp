/*
 * Turns command-line flags, environment variables and a config file into one ServerSettings. A
 * table of descriptors drives it: the flags, the variable names and the accepted file keys are
 * derived from the table, and so is the help. LoadSettings parses the flags first, since they may
 * name the file, then reads the file, picks one text per setting and hands it to that descriptor's
 * setter, which parses it into a field. Rules that compare several fields are checked after the
 * last setter has run. Bad values throw SettingsError, while help requests and usage errors come
 * back as an outcome with text and an exit code.
 */
#include "server/net/Settings.hpp"

#include "server/net/Metrics.hpp"
#include "server/push/PushHub.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "core/CommandLine.hpp"

namespace valskarn::server::net {

namespace {

using Apply = std::function<void(ServerSettings&, const std::string&)>;

// One row of the settings table. Name has to be lower case with dashes, because NormalisedKey
// brings file keys into that form before they are compared; a name with a capital or an underscore
// would never match its own key in a config file.
struct SettingDescriptor {
    std::string Name;
    std::string Help;
    // Shown in the help only, and left out there when empty. It is not passed to Set, so a setting
    // nobody gives keeps the initialiser of its ServerSettings member, and a default typed here as
    // a literal has to be kept in step with that member by hand.
    std::string Default;
    // Parses the text and stores it, or throws SettingsError. The setters check before they
    // assign, so a refused text leaves the field as it was.
    Apply Set;
};

// Maps a setting's name to its variable: "max-frame-bytes" becomes VALSKARN_MAX_FRAME_BYTES.
std::string EnvironmentName(const std::string& name) {
    std::string env = "VALSKARN_";
    for (char c : name) {
        // toupper is undefined for negative values other than EOF, which a plain char may hold,
        // hence the cast to unsigned char first.
        env += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return env;
}

// Reads the whole text as a decimal number within low and high, both included. The integer type is
// given by the caller and also limits the value: 70000 read as std::uint16_t is already out of
// range for from_chars, and ends in the same message as a failed bounds check.
template <class Integer>
Integer ParseInteger(const std::string& name, const std::string& text, Integer low, Integer high) {
    Integer value{};
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Comparing stop with end refuses trailing characters: "80x" parses as 80 but stops one
    // character early. from_chars skips no blanks and takes no plus sign, so " 80" and "+80" fail
    // too, as does an empty text. The error is tested first, because value is not set when parsing
    // fails.
    if (error != std::errc() || stop != end || value < low || value > high) {
        throw SettingsError("The setting \"" + name + "\" must be a whole number from " +
                            std::to_string(low) + " to " + std::to_string(high) + ", not \"" +
                            text + "\"");
    }
    return value;
}

// Reads a number above zero, fractions allowed, for rates and budgets.
double ParsePositive(const std::string& name, const std::string& text) {
    char* stop = nullptr;
    const double value = std::strtod(text.c_str(), &stop);
    // An empty text needs its own test: strtod then stops where it began, which is also the end of
    // the text. Writing !(value > 0) instead of value <= 0 also refuses NaN, for which both
    // comparisons are false.
    if (text.empty() || stop != text.c_str() + text.size() || !(value > 0)) {
        throw SettingsError("The setting \"" + name + "\" must be a positive number, not \"" +
                            text + "\"");
    }
    return value;
}

// "N/S": N at once, and N more every S seconds.
BudgetRate ParseRate(const std::string& name, const std::string& text) {
    // "5/60" splits at index 1 into Count 5 and Seconds 60. Only the first slash splits, so in
    // "5/6/7" the second part is "6/7", which ParsePositive refuses.
    const auto slash = text.find('/');
    try {
        if (slash == std::string::npos) {
            // The empty message is never shown: the handler below catches this throw, like those
            // of ParsePositive, and replaces it with one that explains the COUNT/SECONDS form.
            throw SettingsError("");
        }
        return {ParsePositive(name, text.substr(0, slash)),
                ParsePositive(name, text.substr(slash + 1))};
    } catch (const SettingsError&) {
        throw SettingsError("The setting \"" + name +
                            "\" must be COUNT/SECONDS (as many again every SECONDS), not \"" +
                            text + "\"");
    }
}

// The inverse of ParseRate, used for the default shown in the help. The stream prints whole
// doubles without a fraction, so a Count of 5 and Seconds of 60 give "5/60".
std::string RateText(const BudgetRate& rate) {
    std::ostringstream out;
    out << rate.Count << '/' << rate.Seconds;
    return out.str();
}

// Builds the descriptor of a BudgetRate setting from a pointer to its member, which serves both to
// read the default and to store the parsed value. The setter captures name and field by copy,
// because it is called long after this function's parameters are gone.
SettingDescriptor RateSetting(const std::string& name, const std::string& help,
                              BudgetRate ServerSettings::*field) {
    const ServerSettings defaults;
    return {name, help + ", as COUNT/SECONDS: COUNT at once, as many again every SECONDS",
            RateText(defaults.*field), [name, field](ServerSettings& s, const std::string& v) {
                s.*field = ParseRate(name, v);
            }};
}

// Takes the exact lower-case words only. They have to match what LogLevelName returns, since that
// text is shown as the default of "log-level".
LogLevel ParseLevel(const std::string& text) {
    static const std::map<std::string, LogLevel> levels{{"debug", LogLevel::Debug},
                                                        {"info", LogLevel::Info},
                                                        {"warn", LogLevel::Warn},
                                                        {"error", LogLevel::Error}};
    const auto found = levels.find(text);
    if (found == levels.end()) {
        throw SettingsError("The setting \"log-level\" must be debug, info, warn or error, not \"" +
                            text + "\"");
    }
    return found->second;
}

// Declared ahead of its definition because ParseEndpoints needs it.
std::string Trim(std::string text);

// Tells whether listening on the address keeps other machines out; LoadSettings uses it to decide
// whether running without TLS is acceptable. Apart from the literal "localhost" no name is
// resolved, so any other host name counts as not loopback and is refused there without TLS.
bool IsLoopback(const std::string& address) {
    if (address == "localhost") {
        return true;
    }
    // The overload with an error code reports a text that is no address through the code instead
    // of throwing, so such a text yields false.
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address(address, error);
    return !error && AddressFilter::Loopback().Allows(parsed);
}

// "host:port,host:port": each endpoint needs both, or gRPC would guess a port.
std::vector<std::string> ParseEndpoints(const std::string& text) {
    std::vector<std::string> endpoints;
    std::stringstream in(text);
    std::string item;
    // An empty text gives an empty list, which LoadSettings refuses only when the store is etcd. A
    // trailing comma adds no item, but two commas in a row give an empty one, which is refused
    // below.
    while (std::getline(in, item, ',')) {
        item = Trim(item);
        // The last colon separates the port, so that a bracketed IPv6 host such as "[::1]:2379"
        // splits at index 5 and not inside the address.
        const auto colon = item.rfind(':');
        // The npos test has to come before colon + 1, which would wrap round to 0 for a missing
        // colon. Index 0 means there is no host, and a colon at the end means there is no port.
        if (item.empty() || colon == std::string::npos || colon == 0 || colon + 1 == item.size()) {
            throw SettingsError("The setting \"etcd-endpoints\" must list host:port, not \"" +
                                item + "\"");
        }
        // Called for its check alone; the endpoint is kept as text.
        ParseInteger<int>("etcd-endpoints", item.substr(colon + 1), 1, 65535);
        endpoints.push_back(item);
    }
    return endpoints;
}

// The table of settings. A new setting takes one entry here and a member in ServerSettings;
// LoadSettings then gives it a flag, a variable and a file key. The name a setter passes to its
// parser is typed again only for the error message and has to follow a renaming. Setters run in
// table order, so with several bad values the first one in the table is reported.
std::vector<SettingDescriptor> Descriptors() {
    const ServerSettings defaults;
    return {
        {"listen", "Address to listen on (use 0.0.0.0 or :: to accept other machines)",
         defaults.ListenAddress,
         [](ServerSettings& s, const std::string& v) { s.ListenAddress = v; }},
        {"port", "TCP port for WebSocket connections and the health endpoint; 0 picks a free one",
         std::to_string(defaults.Port),
         [](ServerSettings& s, const std::string& v) {
             s.Port = ParseInteger<std::uint16_t>("port", v, 0, 65535);
         }},
        {"threads", "Threads serving connections", std::to_string(defaults.Threads),
         [](ServerSettings& s, const std::string& v) {
             s.Threads = ParseInteger<int>("threads", v, 1, 256);
         }},
        {"commit-threads",
         "Threads that deliver and answer commits once synced (serving threads never wait for a "
         "sync)",
         std::to_string(defaults.CommitThreads),
         [](ServerSettings& s, const std::string& v) {
             s.CommitThreads = ParseInteger<int>("commit-threads", v, 1, 256);
         }},
        {"malloc-arenas",
         "Memory arenas the allocator may make (fewer keep less memory per connection, more "
         "spread the contention of many threads); 0 leaves the allocator's default",
         std::to_string(defaults.MallocArenas),
         [](ServerSettings& s, const std::string& v) {
             s.MallocArenas = ParseInteger<int>("malloc-arenas", v, 0, 1024);
         }},
        {"data-dir",
         "Directory holding the database (valskarn.db) and its key; created when missing. "
         "\":memory:\" keeps everything in memory only",
         defaults.DataDir, [](ServerSettings& s, const std::string& v) { s.DataDir = v; }},
        {"tls-cert", "PEM certificate chain; with tls-key the server speaks wss:// only", "",
         [](ServerSettings& s, const std::string& v) { s.TlsCertificateFile = v; }},
        {"tls-key", "PEM private key of tls-cert", "",
         [](ServerSettings& s, const std::string& v) { s.TlsKeyFile = v; }},
        {"log-level", "debug, info, warn or error", std::string(LogLevelName(defaults.Level)),
         [](ServerSettings& s, const std::string& v) { s.Level = ParseLevel(v); }},
        {"max-frame-bytes", "Largest frame a client may send; a larger one closes the connection",
         std::to_string(defaults.MaxFrameBytes),
         [](ServerSettings& s, const std::string& v) {
             // The upper bound, 1 << 30, is 1073741824 bytes and still fits an int before it is
             // converted.
             s.MaxFrameBytes = ParseInteger<std::size_t>("max-frame-bytes", v, 1024, 1 << 30);
         }},
        {"max-listeners", "Listeners one connection may hold at once",
         std::to_string(defaults.MaxListenersPerConnection),
         [](ServerSettings& s, const std::string& v) {
             s.MaxListenersPerConnection =
                 ParseInteger<std::size_t>("max-listeners", v, 1, 1 << 20);
         }},
        {"rate-limit",
         "Requests per second one connection may send on average; faster senders are read "
         "more slowly",
         "200",
         [](ServerSettings& s, const std::string& v) {
             s.RateLimitPerSecond = ParsePositive("rate-limit", v);
         }},
        {"rate-burst", "Requests one connection may send at once above the average rate", "400",
         [](ServerSettings& s, const std::string& v) {
             s.RateBurst = ParsePositive("rate-burst", v);
         }},
        {"heartbeat-seconds", "A quiet connection is pinged after this many seconds",
         std::to_string(defaults.Heartbeat.count()),
         [](ServerSettings& s, const std::string& v) {
             s.Heartbeat = std::chrono::seconds(ParseInteger<int>("heartbeat-seconds", v, 1, 3600));
         }},
        {"idle-timeout-seconds",
         "A connection that sends nothing (not even a pong) for this long is closed; at least "
         "twice heartbeat-seconds",
         std::to_string(defaults.IdleTimeout.count()),
         [](ServerSettings& s, const std::string& v) {
             // The range is twice that of heartbeat-seconds (1 to 3600), so each permitted
             // heartbeat has a permitted timeout. The relation between the two values is checked
             // in LoadSettings, once both are known.
             s.IdleTimeout =
                 std::chrono::seconds(ParseInteger<int>("idle-timeout-seconds", v, 2, 7200));
         }},
        {"max-connections", "Connections served at once; more are answered 503",
         std::to_string(defaults.MaxConnections),
         [](ServerSettings& s, const std::string& v) {
             s.MaxConnections = ParseInteger<std::size_t>("max-connections", v, 1, 1 << 22);
         }},
        {"max-connections-per-address",
         "Connections served at once from one network address; more are answered 503 (0: no "
         "limit; address-budget-exempt addresses are not limited)",
         std::to_string(defaults.MaxConnectionsPerAddress),
         [](ServerSettings& s, const std::string& v) {
             s.MaxConnectionsPerAddress =
                 ParseInteger<std::size_t>("max-connections-per-address", v, 0, 1 << 22);
         }},
        {"max-bad-frames", "Malformed frames in a row after which a connection is closed",
         std::to_string(defaults.MaxBadFrames),
         [](ServerSettings& s, const std::string& v) {
             s.MaxBadFrames = ParseInteger<int>("max-bad-frames", v, 1, 1 << 20);
         }},
        {"max-send-queue-bytes",
         "Bytes waiting to be sent to one slow client before it is disconnected",
         std::to_string(defaults.MaxSendQueueBytes),
         [](ServerSettings& s, const std::string& v) {
             // The shift is done in std::size_t because 1 << 34 would overflow an int; the bound
             // is 17179869184 bytes.
             s.MaxSendQueueBytes =
                 ParseInteger<std::size_t>("max-send-queue-bytes", v, 65536, std::size_t{1} << 34);
         }},
        {"operators-file",
         "File with the operators' credentials for administrative writes (kept out of the "
         "repository; no built-in default)",
         "", [](ServerSettings& s, const std::string& v) { s.OperatorsFile = v; }},
        {"public-chat-keep",
         "Newest public chat messages kept; each new one beyond removes the oldest",
         std::to_string(defaults.PublicChatKeep),
         [](ServerSettings& s, const std::string& v) {
             s.PublicChatKeep = ParseInteger<std::size_t>("public-chat-keep", v, 1, 100000);
         }},
        {"room-id-lifetime-seconds",
         "How long a room id handed out by generateRoomId stays valid for creating its room",
         std::to_string(defaults.RoomIdLifetime.count()),
         [](ServerSettings& s, const std::string& v) {
             s.RoomIdLifetime =
                 std::chrono::seconds(ParseInteger<int>("room-id-lifetime-seconds", v, 10, 86400));
         }},
        {"write-budget-burst", "Writes one signed-in user may make at once, over all connections",
         "300",
         [](ServerSettings& s, const std::string& v) {
             s.WriteBudgetBurst = ParsePositive("write-budget-burst", v);
         }},
        {"write-budget-per-second",
         "Writes per second one signed-in user may make on average; more are refused", "30",
         [](ServerSettings& s, const std::string& v) {
             s.WriteBudgetPerSecond = ParsePositive("write-budget-per-second", v);
         }},
        {"voice-port",
         "TCP and UDP port of the voice relay; 0 picks a free one, \"off\" switches voice off",
         std::to_string(*defaults.VoicePort),
         [](ServerSettings& s, const std::string& v) {
             // An empty optional stands for voice switched off, which differs from 0, the request
             // for a free port. The help text above dereferences the default, so the member's
             // initialiser must hold a port.
             s.VoicePort =
                 v == "off" ? std::nullopt
                            : std::optional(ParseInteger<std::uint16_t>("voice-port", v, 0, 65535));
         }},
        {"voice-threads", "Threads of the voice relay", std::to_string(defaults.VoiceThreads),
         [](ServerSettings& s, const std::string& v) {
             s.VoiceThreads = ParseInteger<int>("voice-threads", v, 1, 64);
         }},
        {"voice-token-seconds", "Lifetime of the voice login and channel tokens",
         std::to_string(defaults.VoiceTokenLifetime.count()),
         [](ServerSettings& s, const std::string& v) {
             s.VoiceTokenLifetime =
                 std::chrono::seconds(ParseInteger<int>("voice-token-seconds", v, 10, 3600));
         }},
        {"voice-address",
         "host:port at which clients reach this node's voice relay; empty: the listen address "
         "(127.0.0.1 when listening on every address) and voice-port",
         "",
         [](ServerSettings& s, const std::string& v) {
             const auto colon = v.rfind(':');
             // Limits the text to letters, digits and the punctuation of host names, IPv4 and
             // bracketed IPv6 addresses, so blanks, slashes and a scheme's "//" are refused.
             const bool plain = std::all_of(v.begin(), v.end(), [](char c) {
                 return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                        std::string_view(".-:[]").find(c) != std::string_view::npos;
             });
             // Empty is a valid choice and passes over both checks. Otherwise a host has to stand
             // before the last colon: ":40000" has its colon at 0 and is refused.
             if (!v.empty() && (!plain || colon == std::string::npos || colon == 0)) {
                 throw SettingsError("The setting \"voice-address\" must be host:port, not \"" + v +
                                     "\"");
             }
             if (!v.empty()) {
                 // Checks the port and drops the number. "relay:" leaves an empty text here, which
                 // ParseInteger refuses. The range starts at 1, unlike voice-port's, since clients
                 // cannot connect to port 0.
                 ParseInteger<int>("voice-address", v.substr(colon + 1), 1, 65535);
             }
             s.VoiceAddress = v;
         }},
        {"voice-tls-handshake-seconds",
         "How long a voice control connection may take over its TLS handshake",
         std::to_string(defaults.VoiceTlsHandshakeTimeout.count()),
         [](ServerSettings& s, const std::string& v) {
             s.VoiceTlsHandshakeTimeout =
                 std::chrono::seconds(ParseInteger<int>("voice-tls-handshake-seconds", v, 1, 300));
         }},
        {"metrics-allow",
         "Comma-separated addresses or networks (a.b.c.d/n) that may read GET /metrics",
         defaults.MetricsAllow,
         [](ServerSettings& s, const std::string& v) {
             try {
                 // Parsed only to find mistakes at start-up; the setting keeps the text, not the
                 // filter.
                 AddressFilter::Parse(v);
             } catch (const std::invalid_argument& error) {
                 // AddressFilter knows nothing of settings and throws std::invalid_argument, so
                 // the error is turned into a SettingsError that names the setting.
                 throw SettingsError(std::string("The setting \"metrics-allow\": ") + error.what());
             }
             s.MetricsAllow = v;
         }},
        {"push-application-id",
         "The application id (a UUID) apps must register for push with; empty accepts any", "",
         [](ServerSettings& s, const std::string& v) {
             // Empty has to be let through before the UUID test, as it means that any application
             // id is accepted.
             if (!v.empty() && !push::IsUuid(v)) {
                 throw SettingsError(
                     "The setting \"push-application-id\" must be a UUID (8-4-4-4-12 hex digits)");
             }
             s.PushApplicationId = v;
         }},
        {"store",
         "Where the shared state lives: sqlite (one node, in data-dir) or etcd (several nodes on "
         "one etcd cluster, see etcd-endpoints)",
         defaults.Store,
         [](ServerSettings& s, const std::string& v) {
             if (v != "sqlite" && v != "etcd") {
                 throw SettingsError("The setting \"store\" must be sqlite or etcd, not \"" + v +
                                     "\"");
             }
             s.Store = v;
         }},
        {"etcd-endpoints", "Comma-separated host:port of the etcd members (with store etcd)", "",
         [](ServerSettings& s, const std::string& v) { s.EtcdEndpoints = ParseEndpoints(v); }},
        {"etcd-prefix", "The prefix of every key this deployment keeps in etcd",
         defaults.EtcdPrefix,
         [](ServerSettings& s, const std::string& v) {
             if (v.empty()) {
                 throw SettingsError("The setting \"etcd-prefix\" cannot be empty");
             }
             s.EtcdPrefix = v;
         }},
        {"etcd-lease-seconds",
         "How long the presence of a stopped node's clients stays in etcd before it expires",
         std::to_string(defaults.EtcdLeaseTtl.count()),
         [](ServerSettings& s, const std::string& v) {
             s.EtcdLeaseTtl =
                 std::chrono::seconds(ParseInteger<int>("etcd-lease-seconds", v, 2, 3600));
         }},
        {"etcd-timeout-ms", "How long one request to etcd may take before it counts as failed",
         std::to_string(defaults.EtcdTimeout.count()),
         [](ServerSettings& s, const std::string& v) {
             s.EtcdTimeout =
                 std::chrono::milliseconds(ParseInteger<int>("etcd-timeout-ms", v, 100, 600000));
         }},
        {"etcd-budget-grant",
         "The most writes a node takes from a user's shared write budget at once (with store etcd)",
         std::to_string(defaults.EtcdBudgetGrant),
         [](ServerSettings& s, const std::string& v) {
             s.EtcdBudgetGrant = ParseInteger<int>("etcd-budget-grant", v, 1, 1000);
         }},
        {"etcd-budget-grant-ms",
         "How long a node may spend writes it took from a shared write budget before the rest "
         "goes back (with store etcd)",
         std::to_string(defaults.EtcdBudgetGrantLifetime.count()),
         [](ServerSettings& s, const std::string& v) {
             s.EtcdBudgetGrantLifetime = std::chrono::milliseconds(
                 ParseInteger<int>("etcd-budget-grant-ms", v, 100, 600000));
         }},
        {"push-keep-seconds",
         "How long a push notification waits for an installation that is not connected",
         std::to_string(defaults.PushKeepFor.count()),
         [](ServerSettings& s, const std::string& v) {
             // The upper bound is 90 days, 7776000 seconds.
             s.PushKeepFor =
                 std::chrono::seconds(ParseInteger<int>("push-keep-seconds", v, 60, 90 * 86400));
         }},
        RateSetting("sign-ups-per-connection", "New accounts one connection may make",
                    &ServerSettings::SignUpsPerConnection),
        RateSetting("sign-ups-per-address", "New accounts one network address may make",
                    &ServerSettings::SignUpsPerAddress),
        RateSetting("room-ids-per-connection", "Room ids one connection may have issued",
                    &ServerSettings::RoomIdsPerConnection),
        RateSetting("room-ids-per-address", "Room ids one network address may have issued",
                    &ServerSettings::RoomIdsPerAddress),
        RateSetting("rooms-per-connection", "Rooms one connection may create",
                    &ServerSettings::RoomsPerConnection),
        RateSetting("rooms-per-address", "Rooms one network address may create",
                    &ServerSettings::RoomsPerAddress),
        RateSetting("operator-guesses-per-connection", "Operators' sign-ins one connection may try",
                    &ServerSettings::OperatorGuessesPerConnection),
        RateSetting("operator-guesses-per-address",
                    "Operators' sign-ins one network address may try",
                    &ServerSettings::OperatorGuessesPerAddress),
        {"address-budget-exempt",
         "Comma-separated addresses or networks not budgeted per address, as they stand for many "
         "people (a proxy in front of the server); empty exempts none",
         defaults.AddressBudgetExempt,
         [](ServerSettings& s, const std::string& v) {
             // As with "metrics-allow", the list is parsed for its errors alone and stored as
             // text.
             try {
                 AddressFilter::Parse(v);
             } catch (const std::invalid_argument& error) {
                 throw SettingsError(std::string("The setting \"address-budget-exempt\": ") +
                                     error.what());
             }
             s.AddressBudgetExempt = v;
         }},
        {"push-key-ahead-seconds",
         "How far ahead of the server's clock a chat message's push key may lie",
         std::to_string(defaults.PushKeyAhead.count()),
         [](ServerSettings& s, const std::string& v) {
             s.PushKeyAhead =
                 std::chrono::seconds(ParseInteger<int>("push-key-ahead-seconds", v, 1, 60));
         }},
        {"metrics-token",
         "Set: GET /metrics also needs the header \"Authorization: Bearer <token>\" (at least "
         "24 characters); needed behind a proxy, where every request comes from its address",
         "",
         [](ServerSettings& s, const std::string& v) {
             // Empty means that no token is asked for, so only lengths 1 to 23 are refused. The
             // length is counted in bytes.
             if (!v.empty() && v.size() < 24) {
                 throw SettingsError(
                     "The setting \"metrics-token\" must hold at least 24 characters");
             }
             s.MetricsToken = v;
         }},
        {"max-open-public-rooms", "Open public rooms one player may own at once",
         std::to_string(defaults.MaxOpenPublicRooms),
         [](ServerSettings& s, const std::string& v) {
             s.MaxOpenPublicRooms = ParseInteger<int>("max-open-public-rooms", v, 1, 1000);
         }},
        {"plain-public",
         "yes: listen on an address other machines reach without TLS (tokens and voice keys "
         "then cross the network in the clear); no refuses to start so",
         "no",
         [](ServerSettings& s, const std::string& v) {
             // Only the two exact words count, so a misspelt "Yes" or "true" stops the start
             // instead of being quietly taken for no.
             if (v != "yes" && v != "no") {
                 throw SettingsError("The setting \"plain-public\" must be yes or no, not \"" + v +
                                     "\"");
             }
             s.PlainPublic = v == "yes";
         }},
        {"finished-room-retention-seconds",
         "How long a room whose game is over stays unchanged before it goes, with its chat and "
         "presence (0 keeps them)",
         std::to_string(defaults.FinishedRoomRetention.count()),
         [](ServerSettings& s, const std::string& v) {
             // The upper bound is 365 days, 31536000 seconds, which fits the int being parsed. 0
             // is permitted because it switches the removal off.
             s.FinishedRoomRetention = std::chrono::seconds(
                 ParseInteger<int>("finished-room-retention-seconds", v, 0, 365 * 86400));
         }},
        {"bot-pace",
         "human: the bots the server hosts (practice bots, sit-ins) take a second or two per "
         "move, so that a person can follow them; off: they move at once (load runs)",
         "human",
         [](ServerSettings& s, const std::string& v) {
             if (v != "human" && v != "off") {
                 throw SettingsError("The setting \"bot-pace\" must be human or off, not \"" + v +
                                     "\"");
             }
             s.BotsAtHumanPace = v == "human";
         }},
        {"abandoned-room-retention-seconds",
         "How long a room nobody is connected to stays unchanged before it goes, with its chat "
         "and presence (0 keeps them)",
         std::to_string(defaults.AbandonedRoomRetention.count()),
         [](ServerSettings& s, const std::string& v) {
             s.AbandonedRoomRetention = std::chrono::seconds(
                 ParseInteger<int>("abandoned-room-retention-seconds", v, 0, 365 * 86400));
         }},
        {"voice-max-connections",
         "Voice control connections served at once (on top of max-connections); more are closed",
         std::to_string(defaults.VoiceMaxConnections),
         [](ServerSettings& s, const std::string& v) {
             s.VoiceMaxConnections =
                 ParseInteger<std::size_t>("voice-max-connections", v, 1, 1'000'000);
         }},
        {"voice-max-connections-per-address",
         "Voice control connections from one network address (0: no limit; "
         "address-budget-exempt addresses are not limited)",
         std::to_string(defaults.VoiceMaxConnectionsPerAddress),
         [](ServerSettings& s, const std::string& v) {
             s.VoiceMaxConnectionsPerAddress =
                 ParseInteger<std::size_t>("voice-max-connections-per-address", v, 0, 1'000'000);
         }},
        {"voice-login-seconds",
         "How long a voice control connection may stay open without logging in (its TLS "
         "handshake included)",
         std::to_string(defaults.VoiceLoginTimeout.count()),
         [](ServerSettings& s, const std::string& v) {
             s.VoiceLoginTimeout =
                 std::chrono::seconds(ParseInteger<int>("voice-login-seconds", v, 1, 3600));
         }},
    };
}

// Strips blanks, tabs and carriage returns at both ends; the last lets config files with Windows
// line ends be read. With "  a b " first is 2 and last is 4, so 3 characters remain: "a b".
std::string Trim(std::string text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        // Without this return a text of blanks alone would call substr with npos as its start,
        // which throws std::out_of_range.
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Removes one pair of equal quotes and handles no escapes. The size test keeps a lone quote, which
// is its own first and last character, from making size - 2 wrap round. Callers trim first, so
// blanks inside the quotes survive.
std::string Unquote(std::string text) {
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front()) {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

// Brings a JSON value into the text form that flags and variables have, so the same setters parse
// it. Null, arrays and objects are refused.
std::string JsonScalarText(const std::string& key, const boost::json::value& value) {
    if (value.is_string()) {
        return std::string(value.get_string());
    }
    // A number written with a fraction or an exponent stays a double and is serialized as one, so
    // a whole-number setting has to be written as a plain integer: 8080, not 8080.0.
    if (value.is_int64() || value.is_uint64() || value.is_double() || value.is_bool()) {
        return boost::json::serialize(value);
    }
    throw SettingsError("The config key \"" + key + "\" must be a string or a number");
}

// The file as name -> text; key = value lines ('#' starts a comment) or one JSON object.
std::map<std::string, std::string> ReadConfigFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw SettingsError("The config file \"" + path + "\" cannot be read");
    }
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    std::map<std::string, std::string> values;
    // An opening brace settles the format. A text that begins with one but is no valid object is
    // an error and is not tried again as key = value lines.
    if (Trim(text).starts_with("{")) {
        boost::system::error_code error;
        auto parsed = boost::json::parse(text, error);
        if (error || !parsed.is_object()) {
            throw SettingsError("The config file \"" + path + "\" is not a JSON object");
        }
        for (const auto& [key, value] : parsed.get_object()) {
            values[std::string(key)] = JsonScalarText(std::string(key), value);
        }
        return values;
    }
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Counted before blank and comment lines are skipped, so the number in the error message
        // is the line's place in the file.
        ++number;
        const auto hash = line.find('#');
        // The comment is cut before trimming, so "port = 80 # main" loses the blank before the '#'
        // as well, and a line with only a comment becomes empty and is skipped.
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        line = Trim(line);
        if (line.empty()) {
            continue;
        }
        // The first '=' splits the line, so a value may contain more of them: "a = b=c" gives
        // "b=c".
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            throw SettingsError("Line " + std::to_string(number) + " of \"" + path +
                                "\" is not key = value");
        }
        // A repeated key overwrites the earlier one, so the last line wins. A line starting with
        // '=' gives an empty key, which LoadSettings then reports as unknown.
        values[Trim(line.substr(0, equals))] = Unquote(Trim(line.substr(equals + 1)));
    }
    return values;
}

// Lets a file spell a setting like its variable or in capitals: "MAX_LISTENERS" becomes
// "max-listeners". No prefix is removed, so a key starting with VALSKARN_ stays unknown.
std::string NormalisedKey(std::string key) {
    for (auto& c : key) {
        c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

}  // namespace

// Returns an empty text when nothing is kept on disk, so a caller has to tell that from a path. A
// relative DataDir gives a relative path.
std::string ServerSettings::DatabaseFile() const {
    return InMemory() ? std::string() : DataDir + "/valskarn.db";
}

// The words are the ones ParseLevel accepts. They are string literals, so the returned view stays
// valid for the life of the process.
std::string_view LogLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Warn:
            return "warn";
        case LogLevel::Error:
            return "error";
    }
    // Reached only by a value that no case above names. The switch has no default label, which
    // lets the compiler warn when a level is added without a word.
    return "info";
}

// A variable that is set but empty is returned as an empty text, not as missing. LoadSettings
// therefore treats it as given, and it wins over the config file.
EnvironmentLookup ProcessEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        if (const char* value = std::getenv(name.c_str())) {
            // Copied at once, because the storage getenv points to may change when the environment
            // is modified.
            return std::string(value);
        }
        return std::nullopt;
    };
}

// Fails in two ways that a caller has to handle: a command line that cannot be run with returns an
// outcome without settings, while an unreadable file, an unknown key or a bad value throws
// SettingsError. The environment comes in as a function, so the settings can be loaded without
// touching the process's own.
SettingsOutcome LoadSettings(int argc, const char* const* argv, const EnvironmentLookup& env) {
    const auto descriptors = Descriptors();
    CLI::App app{
        "valskarn-server: the hosted services of Valskarn over WebSocket.\n"
        "Every setting is also read from VALSKARN_<NAME> (dashes as underscores) and from the\n"
        "config file as \"name = value\" lines or one JSON object. Flags win over the\n"
        "environment, the environment over the file.",
        "valskarn-server"};
    // CLI11 keeps references to these strings and writes to them in parse. The container therefore
    // must not move its elements on insertion; std::map guarantees that, a vector would not.
    std::map<std::string, std::string> flags;
    std::string configFile;
    app.add_option("--config", configFile, "Config file (env VALSKARN_CONFIG)");
    AddVersionFlag(app, "valskarn-server");
    for (const auto& setting : descriptors) {
        std::string help = setting.Help + " (env " + EnvironmentName(setting.Name);
        if (!setting.Default.empty()) {
            help += ", default " + setting.Default;
        }
        help += ")";
        app.add_option("--" + setting.Name, flags[setting.Name], help);
    }
    try {
        // CLI11 reports a request for help by throwing a ParseError too, so the handler below also
        // serves runs that are no mistake; UsageExit supplies the exit code.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        std::ostringstream out;
        std::ostringstream err;
        const int code = UsageExit(app, error, out, err);
        return {std::nullopt, out.str() + err.str(), code};
    }

    // The variable is read only when the flag is absent. The file cannot name another config file:
    // "config" is not in the table and would be refused as an unknown key.
    if (app.count("--config") == 0) {
        configFile = env("VALSKARN_CONFIG").value_or("");
    }
    std::map<std::string, std::string> fileValues;
    if (!configFile.empty()) {
        for (auto& [key, value] : ReadConfigFile(configFile)) {
            // Two spellings of one setting meet here, and the one later in the map's order wins,
            // not the one later in the file: "max_listeners" beats "max-listeners", as '_' sorts
            // after '-'.
            fileValues[NormalisedKey(key)] = value;
        }
    }
    for (const auto& [key, value] : fileValues) {
        const bool known = std::any_of(descriptors.begin(), descriptors.end(),
                                       [&key = key](const auto& d) { return d.Name == key; });
        // Checked for the whole file before any value is applied, so a mistyped key stops the
        // start even when a flag gives the setting that was meant.
        if (!known) {
            throw SettingsError("The config file names an unknown setting \"" + key + "\"");
        }
    }

    ServerSettings settings;
    for (const auto& setting : descriptors) {
        std::optional<std::string> chosen;
        // Asks whether the flag was given, not whether its string is empty, since flags holds an
        // entry for settings nobody passed as well. Only the text chosen here is parsed: a bad
        // value in the file goes unnoticed while a flag or a variable overrides it.
        if (app.count("--" + setting.Name) > 0) {
            chosen = flags[setting.Name];
        } else if (auto fromEnv = env(EnvironmentName(setting.Name))) {
            chosen = *fromEnv;
        } else if (auto found = fileValues.find(setting.Name); found != fileValues.end()) {
            chosen = found->second;
        }
        // When no source names the setting, the member keeps its initialiser.
        if (chosen) {
            setting.Set(settings, *chosen);
        }
    }
    // Comparing the two empty() results finds the case where exactly one is set; both or neither
    // pass.
    if (settings.TlsCertificateFile.empty() != settings.TlsKeyFile.empty()) {
        throw SettingsError("The settings \"tls-cert\" and \"tls-key\" go together");
    }
    // Leaves a quiet client time to answer a ping before it is cut off: with a heartbeat of 30
    // seconds a timeout of 60 passes and 59 is refused. It cannot be checked in a setter, as the
    // other value may still change.
    if (settings.IdleTimeout < 2 * settings.Heartbeat) {
        throw SettingsError(
            "The setting \"idle-timeout-seconds\" must be at least twice \"heartbeat-seconds\"");
    }
    if (settings.UsesEtcd() && settings.EtcdEndpoints.empty()) {
        throw SettingsError("The setting \"store\" etcd needs \"etcd-endpoints\"");
    }
    if (!settings.UsesTls() && !settings.PlainPublic && !IsLoopback(settings.ListenAddress)) {
        throw SettingsError("The setting \"listen\" " + settings.ListenAddress +
                            " accepts other machines, but there is no TLS: set \"tls-cert\" and "
                            "\"tls-key\", or listen on 127.0.0.1 behind a TLS-terminating proxy "
                            "(or set \"plain-public\" yes to send tokens in the clear)");
    }
    // DatabaseFile joins the directory with "/valskarn.db", and with an empty directory that join
    // names a file in the root of the file system.
    if (settings.DataDir.empty()) {
        throw SettingsError("The setting \"data-dir\" must name a directory (or \":memory:\")");
    }
    return {settings, {}, 0};
}

}  // namespace valskarn::server::net
