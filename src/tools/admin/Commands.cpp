#include "tools/admin/Commands.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/CommandLine.hpp"
#include "model/RoomJson.hpp"
#include "platform/client/ws/WebSocketTransport.hpp"
#include "protocol/ServiceError.hpp"
#include "protocol/Records.hpp"
#include "protocol/Tree.hpp"
#include "tools/admin/AdminClient.hpp"

namespace valskarn::admin {

namespace json = boost::json;
namespace tree = protocol::tree;

namespace {

// As the app reads them: a longer text is not shown.
constexpr std::size_t MaxAnnouncementBytes = protocol::Announcement::MaxTextBytes;
constexpr std::size_t MaxUrlBytes = protocol::StoreUrls::MaxUrlBytes;
constexpr std::size_t MaxPushTitleBytes = protocol::PushSend::MaxTitleBytes;
constexpr std::size_t MaxPushBodyBytes = protocol::PushSend::MaxBodyBytes;

// A command that cannot be sent as given.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Walks the text one sequence at a time: the lead byte gives the number of continuation bytes,
// which must be present and have the form 10xxxxxx. Empty text is valid.
bool IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        if (lead >= 0xF0 && lead < 0xF5) {
            extra = 3;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            extra = 2;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            // Leads start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
            // Those two, stray continuation bytes and leads from 0xF5 up fall through to the
            // refusal below.
            extra = 1;
        } else if (lead >= 0x80) {
            return false;
        }
        // Guards the reads of text[i + k] below. A lone 0xC3 at the end of a one-byte text gives 0
        // + 1 >= 1 and is refused; with its second byte present it is 1 >= 2, and the check goes
        // on.
        if (extra > 0 && i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += 1 + extra;
    }
    return true;
}

// Size is checked before encoding, so a text with both problems is reported as too long. `what`
// begins the message and names the option or text at fault.
void CheckText(const std::string& text, std::size_t maxBytes, const std::string& what) {
    if (text.size() > maxBytes) {
        throw UsageError(what + " is " + std::to_string(text.size()) + " bytes; at most " +
                         std::to_string(maxBytes) + " are allowed");
    }
    if (!IsValidUtf8(text)) {
        throw UsageError(what + " is not valid UTF-8");
    }
}

void CheckLanguage(const std::string& code) {
    for (const auto known : protocol::Announcement::Languages) {
        if (code == known) {
            return;
        }
    }
    throw UsageError("\"" + code + "\" is not one of the languages en, fr, it, es, de, ko, ru, ar");
}

// A tree key the server takes: letters, digits, '-' and '_'.
void CheckKey(const std::string& key, const std::string& what) {
    // Checked keys are appended to tree paths such as "update/" + key. As '/' is not accepted, a
    // key stays a single path segment, and an empty one cannot turn the path into that of the
    // parent.
    if (key.empty() || key.size() > 128) {
        throw UsageError(what + " must hold 1 to 128 characters");
    }
    for (char c : key) {
        // The cast matters: std::isalnum has undefined behaviour for a negative char, which bytes
        // above 0x7F can be.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            throw UsageError(what + " may hold only letters, digits, '-' and '_'");
        }
    }
}

void CheckUrl(const std::string& url, const std::string& what) {
    const bool web = url.starts_with("https://") || url.starts_with("http://");
    const bool spaces = url.find_first_of(" \t\r\n") != std::string::npos;
    if (!web || spaces || url.size() > MaxUrlBytes || url.find("://") + 3 == url.size()) {
        throw UsageError(what + " must be an http:// or https:// address without spaces");
    }
}

// The first line of the file that is neither blank nor a comment. A file others may read gives
// the operators' power to them too: say so, though the command still runs.
std::string CredentialFromFile(const std::string& file, std::ostream& err) {
    std::ifstream in(file);
    if (!in) {
        throw UsageError("The credential file \"" + file + "\" cannot be read");
    }
    namespace fs = std::filesystem;
    std::error_code ignored;
    const auto perms = fs::status(file, ignored).permissions();
    if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
        err << "valskarn-admin: warning: the credential file \"" << file
            << "\" may be read by other users; chmod 600 it\n";
    }
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        const auto last = line.find_last_not_of(" \t\r");
        return line.substr(first, last - first + 1);
    }
    throw UsageError("The credential file \"" + file + "\" holds no credential");
}

// A removal that found nothing to remove: the operator asked for something that was not there.
class NothingThere : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Removes `path`, or says that nothing was there.
void RemoveExisting(AdminClient& client, const std::string& path, const std::string& what) {
    if (client.Get(path).is_null()) {
        throw NothingThere("there is no " + what);
    }
    client.Remove(path);
}

// CLI11 reports a mistyped command word as a missing one; find the word to name it instead.
std::string UnknownCommand(const CLI::App& app, int argc, const char* const* argv) {
    const CLI::App* level = &app;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.starts_with("-")) {
            // An option given its value as the next word: skip that word too.
            const CLI::App* owner = level;
            const CLI::Option* option = nullptr;
            while (owner != nullptr && option == nullptr) {
                option = owner->get_option_no_throw(word);
                owner = owner->get_parent();
            }
            if (option != nullptr && option->get_items_expected_max() > 0 &&
                word.find('=') == std::string::npos) {
                ++i;
            }
            continue;
        }
        const auto commands = level->get_subcommands([](const CLI::App*) { return true; });
        if (commands.empty()) {
            return {};
        }
        const auto found = level->get_subcommands(
            [&word](const CLI::App* command) { return command->check_name(word); });
        if (found.empty()) {
            std::string known;
            for (const auto* command : commands) {
                known += (known.empty() ? "" : ", ") + command->get_name();
            }
            return "unknown command \"" + word + "\"; " +
                   (level == &app ? std::string("the commands are ")
                                  : "\"" + level->get_name() + "\" takes ") +
                   known;
        }
        level = found.front();
    }
    return {};
}

// Options that belong to no single command. RunAdmin fills them from the environment and then from
// the command line.
struct Globals {
    AdminConnectOptions connect;
    std::string credentialFile;
    bool json = false;
};

// Lets a command hand over both forms of its result without knowing which was asked for. It keeps
// a reference to the stream, which must outlive it.
class Printer {
public:
    Printer(std::ostream& out, bool asJson) : out_(out), json_(asJson) {}
    // `text` for people; `value` for --json.
    void Print(const json::value& value, const std::string& text) {
        if (json_) {
            out_ << json::serialize(value) << "\n";
        } else {
            out_ << text;
            // The line end is added only where it is missing, so lists that already end in one get
            // no blank line after them. Empty text prints nothing.
            if (!text.empty() && text.back() != '\n') {
                out_ << "\n";
            }
        }
    }

private:
    std::ostream& out_;
    bool json_;
};

// Null is what AdminClient::Get returns when the answer holds no value.
std::string Pretty(const json::value& value) {
    return value.is_null() ? "(nothing)" : json::serialize(value);
}

// One command: checked options, then its run against the server.
using Run = std::function<void(AdminClient&, Printer&)>;

// Option values shared by `announcement publish` and `withdraw`; the latter uses only `language`.
// An empty `id` means that the number is worked out from the record on the server.
struct Announcement {
    std::optional<std::int64_t> id;
    std::string text;
    std::string defaultText;
    std::vector<std::string> local;  // CODE=TEXT
    std::string language;
};

json::object AnnouncementRecord(const Announcement& given, std::int64_t id) {
    protocol::Announcement record;
    // Checked to fit when the options were read.
    record.id = static_cast<std::int32_t>(id);
    record.text = given.text.empty() ? given.defaultText : given.text;
    record.defaultText = given.defaultText;
    for (const auto& entry : given.local) {
        const auto equals = entry.find('=');
        record.localisedText[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return record.Encode();
}

// Runs while the command line is parsed, so that a bad text is reported before anything is sent.
void CheckAnnouncement(const Announcement& given) {
    if (given.defaultText.empty()) {
        throw UsageError("--default needs the text shown where no language has its own");
    }
    CheckText(given.defaultText, MaxAnnouncementBytes, "The default text");
    CheckText(given.text, MaxAnnouncementBytes, "--text");
    std::set<std::string> seen;
    for (const auto& entry : given.local) {
        const auto equals = entry.find('=');
        // Refuses an entry without '=' and one without text: for "fr=" the '=' is at 2, and 2 + 1
        // equals the size of 3.
        if (equals == std::string::npos || equals + 1 == entry.size()) {
            throw UsageError("--local takes CODE=TEXT, e.g. --local fr=\"Saison deux\"");
        }
        const auto code = entry.substr(0, equals);
        CheckLanguage(code);
        // Codes become keys of one object in AnnouncementRecord, where a second "fr" would
        // silently replace the first.
        if (!seen.insert(code).second) {
            throw UsageError("--local gives \"" + code + "\" more than once");
        }
        CheckText(entry.substr(equals + 1), MaxAnnouncementBytes, "The " + code + " text");
    }
    // The upper bound is the largest signed 32-bit number, although the id is held in 64 bits
    // here.
    if (given.id && (*given.id < 0 || *given.id > std::numeric_limits<std::int32_t>::max())) {
        throw UsageError("--id must be from 0 to 2147483647");
    }
}

// Takes rows as ListRooms builds them: "roomId", "public" and "online" are always there, so at()
// is used, while the other keys may be missing and are looked up first.
std::string RoomsText(const json::array& rooms) {
    if (rooms.empty()) {
        return "No rooms.";
    }
    std::ostringstream text;
    for (const auto& room : rooms) {
        const auto& r = room.as_object();
        text << r.at("roomId").as_string() << "  "
             << (r.at("public").is_bool() && r.at("public").as_bool() ? "public " : "private")
             << "  online " << r.at("online").as_int64();
        if (const auto* players = r.if_contains("players")) {
            text << "  players " << players->as_int64();
        }
        if (const auto* inGame = r.if_contains("inGame")) {
            text << (inGame->as_bool() ? "  in a game" : "  in the lobby");
        }
        if (const auto* owner = r.if_contains("owner"); owner && owner->is_string()) {
            text << "  owner " << owner->as_string();
        }
        text << "\n";
    }
    return text.str();
}

json::array ListRooms(AdminClient& client) {
    json::array rooms;
    const auto presence = client.Get(tree::AllPresence());
    if (!presence.is_object()) {
        return rooms;
    }
    for (const auto& [roomId, record] : presence.get_object()) {
        json::object row{{"roomId", roomId}, {"public", false}, {"online", 0}};
        if (record.is_object()) {
            const auto& fields = record.get_object();
            if (const auto* isPublic =
                    fields.if_contains(protocol::RoomPresenceOptions::PublicKey)) {
                row["public"] = *isPublic;
            }
            if (const auto* players = fields.if_contains(tree::key::Players);
                players && players->is_object()) {
                row["online"] = static_cast<std::int64_t>(players->get_object().size());
            }
        }
        try {
            if (const auto document = client.Room(std::string(roomId))) {
                const auto room = model::RoomFromJson(json::value(*document));
                if (room.Players) {
                    row["players"] = static_cast<std::int64_t>(room.Players->size());
                }
                row["inGame"] = room.InGame;
                if (room.RoomOwner) {
                    row["owner"] = room.RoomOwner->Name;
                }
            }
        } catch (const protocol::ServiceError& error) {
            // A refused room read leaves the presence record, which still says who is there.
            if (error.Next() == protocol::NextStep::Unavailable) {
                throw;
            }
        } catch (const model::DocumentFormatError&) {
            // Nor does a room document the model cannot read hide it.
        }
        rooms.push_back(std::move(row));
    }
    return rooms;
}

json::array ListPlayers(AdminClient& client) {
    json::array players;
    const auto visitors = client.Get(tree::OnlinePlayers());
    if (visitors.is_object()) {
        for (const auto& [userId, value] : visitors.get_object()) {
            players.push_back(json::object{{"userId", userId}, {"where", "public list"}});
        }
    }
    const auto presence = client.Get(tree::AllPresence());
    if (presence.is_object()) {
        for (const auto& [roomId, record] : presence.get_object()) {
            const auto* members =
                record.is_object() ? record.get_object().if_contains(tree::key::Players) : nullptr;
            if (members == nullptr || !members->is_object()) {
                continue;
            }
            for (const auto& [userId, flag] : members->get_object()) {
                players.push_back(
                    json::object{{"userId", userId}, {"where", "room " + std::string(roomId)}});
            }
        }
    }
    return players;
}

// rooms delete ID: the room, its chat and its presence go at once; its players see it gone.
void AddRoomDelete(CLI::App& rooms, Run& run, std::string& roomId) {
    auto* command = rooms.add_subcommand(
        "delete", "Remove a room now, with its chat and presence (players in it lose it)");
    command->add_option("ROOM-ID", roomId, "The room")->required();
    command->callback([&] {
        CheckKey(roomId, "The room id");
        run = [&roomId](AdminClient& client, Printer& printer) {
            if (!client.DeleteRoom(roomId)) {
                throw protocol::ServiceError(protocol::ErrorCode::NotFound,
                                             "there is no room " + roomId);
            }
            printer.Print(json::object{{"deleted", roomId}}, "Removed room " + roomId + ".");
        };
    });
}

// backup --to FILE: the server writes the copy on its own machine, so the database never
// crosses the network and only the operators of that machine can take it away.
void AddBackup(CLI::App& app, Run& run, std::string& file) {
    auto* command = app.add_subcommand(
        "backup", "Copy the server's database while play goes on, to a file on its machine");
    command
        ->add_option("--to", file,
                     "Absolute path of the copy on the server's machine (it must not exist)")
        ->required();
    command->callback([&] {
        if (!file.starts_with("/")) {
            throw UsageError("--to must be an absolute path on the server's machine");
        }
        run = [&file](AdminClient& client, Printer& printer) {
            const auto result = client.Backup(file);
            printer.Print(result.Encode(), "Backed up to " + result.File + " (" +
                                               std::to_string(result.Bytes) + " bytes).");
        };
    });
}

// ban / unban USER-ID: the server refuses a banned user at sign-in and on every write, also on
// connections signed in already.
void AddBans(CLI::App& app, Run& run, std::string& userId) {
    for (const bool banned : {true, false}) {
        auto* command =
            app.add_subcommand(banned ? "ban" : "unban",
                               banned ? "Ban a user id: refused at sign-in and on every write"
                                      : "Lift the ban of a user id");
        command->add_option("USER-ID", userId, "The user id")->required();
        command->callback([&, banned] {
            CheckKey(userId, "The user id");
            run = [&userId, banned](AdminClient& client, Printer& printer) {
                client.Ban(userId, banned);
                printer.Print(json::object{{"userId", userId}, {"banned", banned}},
                              (banned ? "Banned " : "Lifted the ban of ") + userId + ".");
            };
        });
    }
}

// Oldest first: push keys sort by the time they were made.
json::array ListReports(AdminClient& client) {
    json::array reports;
    const auto stored = client.Get(tree::Reports());
    if (!stored.is_object()) {
        return reports;
    }
    std::vector<std::pair<std::string, const json::value*>> byKey;
    for (const auto& [key, record] : stored.get_object()) {
        byKey.emplace_back(std::string(key), &record);
    }
    std::sort(byKey.begin(), byKey.end());
    for (const auto& [key, record] : byKey) {
        try {
            auto row = protocol::ChatReport::Decode(*record).Encode();
            row["key"] = key;
            reports.push_back(std::move(row));
        } catch (const std::invalid_argument& error) {
            // Shown rather than dropped: an operator may want to know someone wrote it.
            reports.push_back(json::object{{"key", key}, {"unreadable", error.what()}});
        }
    }
    return reports;
}

std::string UtcText(std::int64_t unixSeconds) {
    const auto time = static_cast<std::time_t>(unixSeconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &parts);
    return text;
}

std::string ReportsText(const json::array& reports) {
    if (reports.empty()) {
        return "No reports.";
    }
    using protocol::ChatReport;
    std::ostringstream text;
    for (const auto& entry : reports) {
        const auto& r = entry.as_object();
        const auto field = [&r](std::string_view key) {
            return std::string(r.at(key).as_string());
        };
        text << field("key") << "  ";
        if (r.contains("unreadable")) {
            text << "unreadable: " << field("unreadable") << "\n";
            continue;
        }
        const auto roomId = field(ChatReport::RoomIdKey);
        text << UtcText(r.at(ChatReport::CreatedAtKey).as_int64()) << "  "
             << field(ChatReport::ReporterKey) << " reported " << field(ChatReport::ReportedKey)
             << "  in "
             << (roomId.empty() ? std::string("the public chat") : "room " + roomId)
             // Quoted, so that a line break in the message cannot pass for another report.
             << ": " << json::serialize(r.at(ChatReport::MessageKey)) << "\n";
    }
    return text.str();
}

void AddReports(CLI::App& app, Run& run) {
    auto* reports = app.add_subcommand("reports", "Chat messages players reported");
    reports->require_subcommand(1);
    reports->add_subcommand("list", "List the reports, oldest first")->callback([&run] {
        run = [](AdminClient& client, Printer& printer) {
            const auto list = ListReports(client);
            printer.Print(json::object{{"reports", list}}, ReportsText(list));
        };
    });
}

}  // namespace

int RunAdmin(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
             const EnvironmentLookup& env) {
    CLI::App app{
        "valskarn-admin: publish announcements, update notices, store links and push "
        "notifications on a valskarn-server, see who is online and what players reported"};
    app.require_subcommand(1);
    // The global options may come after the command too: valskarn-admin rooms list --json.
    app.fallthrough();
    Globals globals;
    if (auto url = env("VALSKARN_SERVER")) {
        globals.connect.Url = *url;
    }
    if (auto file = env("VALSKARN_OPERATOR_CREDENTIAL_FILE")) {
        globals.credentialFile = *file;
    }
    app.add_option("--server", globals.connect.Url,
                   "Server address, ws:// or wss:// (env VALSKARN_SERVER)")
        ->capture_default_str();
    app.add_option("--credential-file", globals.credentialFile,
                   "File holding the operators' credential (env "
                   "VALSKARN_OPERATOR_CREDENTIAL_FILE, or the credential itself in "
                   "VALSKARN_OPERATOR_CREDENTIAL)");
    app.add_option("--ca-file", globals.connect.CaFile,
                   "PEM file of the authorities to trust for wss://");
    app.add_flag("--json", globals.json, "Print one JSON object, for scripts");
    std::int64_t timeoutSeconds = 10;
    app.add_option("--timeout", timeoutSeconds, "Seconds to wait for the server")
        ->check(CLI::Range(1, 600))
        ->capture_default_str();

    Run run;
    Announcement announcement;

    auto* announcementCmd = app.add_subcommand("announcement", "The announcement ticker");
    announcementCmd->require_subcommand(1);
    announcementCmd->add_subcommand("show", "Print the announcement")->callback([&] {
        run = [](AdminClient& client, Printer& printer) {
            const auto record = client.Get(tree::Announcements());
            printer.Print(json::object{{"announcement", record}}, Pretty(record));
        };
    });
    auto* publish = announcementCmd->add_subcommand(
        "publish", "Publish the announcement, replacing the one shown now");
    publish
        ->add_option("--default", announcement.defaultText,
                     "Text for players whose language has none of its own")
        ->required();
    publish->add_option("--local", announcement.local,
                        "A language's text as CODE=TEXT (en fr it es de ko ru ar); repeatable");
    publish->add_option("--text", announcement.text, "Plain text kept with the record");
    std::int64_t id = -1;
    publish->add_option("--id", id, "Identifier of the announcement (default: the last one + 1)");
    publish->callback([&] {
        if (id >= 0) {
            announcement.id = id;
        }
        CheckAnnouncement(announcement);
        run = [&announcement](AdminClient& client, Printer& printer) {
            std::int64_t next = 1;
            if (announcement.id) {
                next = *announcement.id;
            } else if (const auto old = client.Get(tree::Announcements()); old.is_object()) {
                next = std::int64_t{protocol::Announcement::Decode(old).id} + 1;
            }
            const auto record = AnnouncementRecord(announcement, next);
            client.Set(tree::Announcements(), record);
            printer.Print(json::object{{"published", record}},
                          "Published announcement " + std::to_string(next) + ".");
        };
    });
    auto* withdraw = announcementCmd->add_subcommand(
        "withdraw", "Withdraw the announcement, or only one language's text");
    withdraw->add_option("--lang", announcement.language, "Withdraw only this language's text");
    withdraw->callback([&] {
        if (!announcement.language.empty()) {
            CheckLanguage(announcement.language);
        }
        run = [&announcement](AdminClient& client, Printer& printer) {
            const auto& language = announcement.language;
            RemoveExisting(
                client, language.empty() ? tree::Announcements() : tree::AnnouncementText(language),
                language.empty() ? "announcement" : "announcement text in " + language);
            printer.Print(json::object{{"withdrawn", language.empty() ? "all" : language}},
                          language.empty() ? "Withdrew the announcement."
                                           : "Withdrew the " + language + " text.");
        };
    });

    std::string platform;
    std::int64_t current = -1;
    std::string available;
    auto* update = app.add_subcommand("update", "The update notice, per device platform");
    update->require_subcommand(1);
    auto* updateShow = update->add_subcommand("show", "Print the update notices");
    updateShow->add_option("--platform", platform, "Only this platform (Android, IPhonePlayer...)");
    updateShow->callback([&] {
        if (!platform.empty()) {
            CheckKey(platform, "--platform");
        }
        run = [&platform](AdminClient& client, Printer& printer) {
            const auto value =
                client.Get(platform.empty() ? tree::Updates() : tree::Update(platform));
            printer.Print(json::object{{"update", value}}, Pretty(value));
        };
    });
    auto* updateSet = update->add_subcommand("set", "Tell one platform's older apps of a version");
    updateSet->add_option("--platform", platform, "Android, IPhonePlayer, or another platform")
        ->required();
    updateSet->add_option("--current", current, "The latest version number")->required();
    updateSet->add_option("--available", available, "Whether the update is offered: true or false")
        ->required()
        ->check(CLI::IsMember({"true", "false"}));
    updateSet->callback([&] {
        CheckKey(platform, "--platform");
        if (current < 0 || current > std::numeric_limits<std::int32_t>::max()) {
            throw UsageError("--current must be from 0 to 2147483647");
        }
        run = [&](AdminClient& client, Printer& printer) {
            const auto notice = protocol::UpdateNotice{current, available == "true"}.Encode();
            client.Set(tree::Update(platform), notice);
            printer.Print(json::object{{"platform", platform}, {"update", notice}},
                          "Update notice for " + platform + ": version " + std::to_string(current) +
                              (available == "true" ? ", offered." : ", not offered."));
        };
    });
    auto* updateClear = update->add_subcommand("clear", "Remove one platform's update notice");
    updateClear->add_option("--platform", platform, "The platform")->required();
    updateClear->callback([&] {
        CheckKey(platform, "--platform");
        run = [&platform](AdminClient& client, Printer& printer) {
            RemoveExisting(client, tree::Update(platform), "update notice for " + platform);
            printer.Print(json::object{{"cleared", platform}},
                          "Removed the update notice for " + platform + ".");
        };
    });

    std::string playStore, appleStore;
    auto* links = app.add_subcommand("store-links", "The two app-store links");
    links->require_subcommand(1);
    links->add_subcommand("show", "Print the store links")->callback([&] {
        run = [](AdminClient& client, Printer& printer) {
            const auto value = client.Get(tree::StoreUrls());
            printer.Print(json::object{{"url", value}}, Pretty(value));
        };
    });
    auto* linksSet = links->add_subcommand("set", "Change one or both store links");
    linksSet->add_option("--play-store", playStore, "Store page for the main phone platform");
    linksSet->add_option("--apple-store", appleStore, "Store page for iPhones");
    linksSet->callback([&] {
        if (playStore.empty() && appleStore.empty()) {
            throw UsageError("Give --play-store, --apple-store or both");
        }
        if (!playStore.empty()) {
            CheckUrl(playStore, "--play-store");
        }
        if (!appleStore.empty()) {
            CheckUrl(appleStore, "--apple-store");
        }
        run = [&](AdminClient& client, Printer& printer) {
            protocol::StoreUrls links;
            if (!playStore.empty()) {
                links.PlayStore = playStore;
            }
            if (!appleStore.empty()) {
                links.AppleStore = appleStore;
            }
            client.Update(tree::StoreUrls(), links.Encode());
            printer.Print(json::object{{"url", client.Get(tree::StoreUrls())}},
                          "Store links updated.");
        };
    });

    std::string title, body, to;
    bool everyone = false;
    auto* push = app.add_subcommand("push", "Push notifications");
    push->require_subcommand(1);
    auto* pushSend = push->add_subcommand("send", "Send a notification");
    pushSend->add_option("--title", title, "Title of the notification");
    pushSend->add_option("--body", body, "Text of the notification");
    auto* toOption = pushSend->add_option("--to", to, "One installation, by its user id");
    auto* everyoneOption =
        pushSend->add_flag("--everyone", everyone, "Every installation with notifications on");
    toOption->excludes(everyoneOption);
    pushSend->callback([&] {
        if (to.empty() && !everyone) {
            throw UsageError("Say who receives it: --to USER-ID or --everyone");
        }
        if (title.empty() && body.empty()) {
            throw UsageError("A notification needs --title, --body or both");
        }
        CheckText(title, MaxPushTitleBytes, "--title");
        CheckText(body, MaxPushBodyBytes, "--body");
        if (!to.empty()) {
            CheckKey(to, "--to");
        }
        run = [&](AdminClient& client, Printer& printer) {
            const auto result = client.SendPush(
                title, body, to.empty() ? std::nullopt : std::optional<std::string>(to));
            printer.Print(result.Encode(),
                          "Sent to " + std::to_string(result.Recipients) + " installation(s).");
        };
    });

    auto* rooms = app.add_subcommand("rooms", "Rooms with players at their table");
    rooms->require_subcommand(1);
    rooms->add_subcommand("list", "List the rooms and who is online in them")->callback([&] {
        run = [](AdminClient& client, Printer& printer) {
            const auto list = ListRooms(client);
            printer.Print(json::object{{"rooms", list}}, RoomsText(list));
        };
    });
    std::string roomId;
    AddRoomDelete(*rooms, run, roomId);
    std::string backupFile;
    AddBackup(app, run, backupFile);
    std::string bannedUser;
    AddBans(app, run, bannedUser);
    AddReports(app, run);
    auto* players = app.add_subcommand("players", "Players online");
    players->require_subcommand(1);
    players->add_subcommand("list", "List the players online and where")->callback([&] {
        run = [](AdminClient& client, Printer& printer) {
            const auto list = ListPlayers(client);
            std::string text = list.empty() ? "No players online.\n" : "";
            for (const auto& player : list) {
                text += std::string(player.at("userId").as_string()) + "  " +
                        std::string(player.at("where").as_string()) + "\n";
            }
            printer.Print(json::object{{"players", list}}, text);
        };
    });

    // Read from the words themselves: a command that fails to parse may not have set the flag.
    const bool jsonWanted =
        globals.json || std::any_of(argv + 1, argv + argc, [](const char* word) {
            return std::string_view(word) == "--json";
        });
    // With --json a failure is also one object on the output, for the script to read.
    const auto fail = [&](int code, const std::string& kind, const std::string& message) {
        err << "valskarn-admin: " << message << "\n";
        if (jsonWanted) {
            out << json::serialize(
                       json::object{{"error", json::object{{"kind", kind}, {"message", message}}}})
                << "\n";
        }
        return code;
    };

    AddVersionFlag(app, "valskarn-admin");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help, out, err);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help, out, err);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version, out, err);
    } catch (const CLI::ParseError& error) {
        if (const auto unknown = UnknownCommand(app, argc, argv); !unknown.empty()) {
            return fail(ExitUsage, "usage", unknown);
        }
        if (!jsonWanted) {
            app.exit(error, out, err);
            return ExitUsage;
        }
        return fail(ExitUsage, "usage", error.what());
    } catch (const UsageError& error) {
        return fail(ExitUsage, "usage", error.what());
    }

    std::string credential;
    try {
        if (!globals.credentialFile.empty()) {
            credential = CredentialFromFile(globals.credentialFile, err);
        } else if (auto given = env("VALSKARN_OPERATOR_CREDENTIAL"); given && !given->empty()) {
            credential = *given;
        } else {
            throw UsageError(
                "No operators' credential: give --credential-file or set "
                "VALSKARN_OPERATOR_CREDENTIAL_FILE");
        }
        platform::client::ParseWebSocketUrl(globals.connect.Url);
    } catch (const UsageError& error) {
        return fail(ExitUsage, "usage", error.what());
    } catch (const std::invalid_argument& error) {
        return fail(ExitUsage, "usage", std::string("--server: ") + error.what());
    }

    globals.connect.Timeout = std::chrono::seconds(timeoutSeconds);
    Printer printer(out, globals.json);
    try {
        AdminClient client(globals.connect, credential);
        run(client, printer);
        return ExitOk;
    } catch (const NothingThere& error) {
        return fail(ExitFailed, "not-found", std::string("nothing done: ") + error.what());
    } catch (const CredentialRefused& error) {
        return fail(
            ExitCredential, "credential",
            std::string(error.what()) + "; check the file given to the server as operators-file");
    } catch (const protocol::ServiceError& error) {
        if (error.Next() == protocol::NextStep::Unavailable) {
            return fail(ExitFailed, "failed",
                        std::string("the server cannot be reached or failed: ") + error.what());
        }
        return fail(ExitRefused, std::string(error.CodeName()),
                    std::string("the server refused: ") + error.what());
    } catch (const std::exception& error) {
        return fail(ExitFailed, "failed", error.what());
    }
}

}  // namespace valskarn::admin
