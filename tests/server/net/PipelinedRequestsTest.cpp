// A document write is answered from its sync's completion, on another thread than the
// connection's, while the connection reads on. A client that sends without waiting for its
// answers still gets them in the order it asked, and each read sees every write it sent before.

#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <string>

#include "RawClient.hpp"
#include "RunningServer.hpp"

namespace valskarn::testing {
namespace {

using boost::json::object;

std::string Frame(std::int64_t id, const std::string& op, const object& args) {
    return boost::json::serialize(object{{"v", 1}, {"id", id}, {"op", op}, {"args", args}});
}

class PipelinedRequestsTest : public ::testing::Test {
protected:
    PipelinedRequestsTest()
        : dir_(std::filesystem::temp_directory_path() /
               ("valskarn-pipelined-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~PipelinedRequestsTest() override { std::filesystem::remove_all(dir_); }

    // Synced to disk, so that a write's answer comes from its sync's completion.
    server::net::ServerSettings Durable() const {
        auto settings = RunningServer::Unlimited();
        settings.Threads = 3;
        settings.CommitThreads = 2;
        return settings;
    }
    std::shared_ptr<server::Backend> Backend() const {
        server::BackendOptions options;
        options.DatabaseFile = (dir_ / "server.db").string();
        return MakeBareBackend(options);
    }

private:
    std::filesystem::path dir_;
};

// Writes of one document and of another, each followed at once by reads of both: the answers
// come in the order sent, and every read finds the value the last write before it left.
TEST_F(PipelinedRequestsTest, AnswersComeInOrderAndReadsSeeTheWritesSentBefore) {
    RunningServer server(Durable(), Backend());
    RawClient client(server.Port());
    ASSERT_TRUE(client.Request("hello", {{"protocol", 1}}).at("ok").as_bool());
    ASSERT_TRUE(client.Request("auth.signIn", {{"credential", "pipelined-installation-000001"}})
                    .at("ok")
                    .as_bool());

    constexpr int kRounds = 40;
    struct Expected {
        std::int64_t Id;
        std::string Document;  // read: the document read; empty for a write
        std::int64_t Value;
    };
    std::vector<Expected> expected;
    std::map<std::string, std::int64_t> last;
    std::string frames;
    std::int64_t id = 1;
    for (int round = 1; round <= kRounds; ++round) {
        const std::string written = round % 2 == 0 ? "even" : "odd";
        const auto args = object{{"collection", "pipelined"}, {"id", written}};
        if (last.count(written) == 0) {
            auto set = args;
            set["data"] = object{{"N", round}};
            client.Send(Frame(id, "doc.set", set));
        } else {
            auto update = args;
            update["update"] = boost::json::array{object{{"path", "N"}, {"value", round}}};
            client.Send(Frame(id, "doc.update", update));
        }
        last[written] = round;
        expected.push_back({id++, "", 0});
        for (const auto& [document, value] : last) {
            client.Send(Frame(id, "doc.get", {{"collection", "pipelined"}, {"id", document}}));
            expected.push_back({id++, document, value});
        }
    }

    for (const auto& want : expected) {
        object answer;
        do {
            answer = client.ReadObject();
        } while (!answer.contains("id"));  // no listener here, but skip events all the same
        ASSERT_EQ(answer.at("id").as_int64(), want.Id) << boost::json::serialize(answer);
        ASSERT_TRUE(answer.at("ok").as_bool()) << boost::json::serialize(answer);
        if (!want.Document.empty()) {
            EXPECT_EQ(answer.at("result").at("data").at("N").as_int64(), want.Value)
                << "read of " << want.Document << " (request " << want.Id << ")";
        }
    }
}

}  // namespace
}  // namespace valskarn::testing
