#pragma once
// One connection to a backend without a network: a session whose frames the test sends and whose
// answers it reads in turn, greeted on the way in.

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "server/Session.hpp"

namespace valskarn::testing {

class SessionClient {
public:
    explicit SessionClient(std::shared_ptr<server::Backend> backend)
        : session_(std::make_unique<server::Session>(std::move(backend), [this](std::string frame) {
              sent_.push_back(std::move(frame));
          })) {
        Request("hello", {{"protocol", 1}});
    }

    // The answer to one request; null when the session sent none.
    boost::json::value Request(const std::string& op, const boost::json::object& args) {
        sent_.clear();
        session_->HandleFrame(boost::json::serialize(
            boost::json::object{{"v", 1}, {"id", ++id_}, {"op", op}, {"args", args}}));
        return sent_.empty() ? boost::json::value() : boost::json::parse(sent_.back());
    }

    // Every frame the session sent since the last request: its answer and any events after it.
    std::vector<std::string>& Sent() { return sent_; }

    // An answer's error code, "ok" when it has none.
    static std::string CodeOf(const boost::json::value& response) {
        const auto* error = response.as_object().if_contains("error");
        return error ? std::string(error->at("code").as_string()) : "ok";
    }

private:
    std::vector<std::string> sent_;
    std::unique_ptr<server::Session> session_;
    int id_ = 0;
};

}  // namespace valskarn::testing
