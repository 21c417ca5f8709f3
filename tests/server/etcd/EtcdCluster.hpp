#pragma once
// etcd members for tests: started from the installed etcd binary on free loopback ports, with
// their data in a temporary directory that goes with the cluster. Members can be killed and
// started again on the same ports and data.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace valskarn::testing {

// The etcd binary on PATH, or none (tests skip then).
std::optional<std::string> EtcdBinary();
// A loopback port nothing listens on right now.
std::uint16_t FreeLoopbackPort();

class EtcdCluster {
public:
    // Starts `members` members and waits until each one serves requests; throws with the
    // members' logs when they do not within a generous deadline.
    explicit EtcdCluster(int members = 1);
    ~EtcdCluster();
    EtcdCluster(const EtcdCluster&) = delete;
    EtcdCluster& operator=(const EtcdCluster&) = delete;

    // "127.0.0.1:port" of every member, in order.
    std::vector<std::string> Endpoints() const;
    // The same, comma-separated, as valskarn-server's --etcd-endpoints takes them.
    std::string EndpointList() const;

    // SIGKILL: the member stops at once, as if its machine died.
    void Kill(int member);
    // Starts a killed member again on its ports and data, and waits until it serves.
    void Start(int member);
    std::string Logs() const;

private:
    struct Member {
        std::string Name;
        std::uint16_t ClientPort = 0;
        std::uint16_t PeerPort = 0;
        pid_t Pid = -1;
    };
    void Spawn(Member& member);
    void AwaitServing(const Member& member) const;

    std::string binary_;
    std::string dir_;
    std::string initialCluster_;
    std::vector<Member> members_;
};

}  // namespace valskarn::testing
