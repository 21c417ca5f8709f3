#pragma once
// A throw-away etcd cluster on the loopback address, for the tests and benches that run several
// valskarn-server nodes over one: 1 or 3 members on free ports, their data in a temporary
// directory, each member's log in a file there. Members can be killed (SIGKILL) and started
// again on their data, as a crashed machine would come back. Everything it started is killed
// and its directory removed on destruction.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace valskarn::launch {

// The etcd binary to run: $VALSKARN_ETCD_BINARY when set, else Debian's /usr/bin/etcd.
std::string DefaultEtcdBinary();

struct EtcdClusterOptions {
    std::string Binary = DefaultEtcdBinary();
    int Members = 3;
    // How long a start (or restart) waits for the members to report healthy.
    std::chrono::milliseconds StartTimeout{std::chrono::seconds(30)};
    // The members get SIGTERM when the thread that started them ends (so they never outlive
    // this process); turn off to start or restart a member from a short-lived thread.
    bool EndWithStarter = true;
};

class EtcdCluster {
public:
    // Starts every member and waits until each reports healthy. Throws std::runtime_error with
    // the tail of the failing member's log when one exits or stays unhealthy.
    explicit EtcdCluster(EtcdClusterOptions options = {});
    ~EtcdCluster();
    EtcdCluster(const EtcdCluster&) = delete;
    EtcdCluster& operator=(const EtcdCluster&) = delete;

    int Size() const { return static_cast<int>(members_.size()); }
    // "http://127.0.0.1:<client port>" of one member.
    std::string ClientUrl(int member) const;
    // The members' client addresses joined by commas, as --etcd-endpoints takes them.
    std::string Endpoints() const;
    // The same, one client address per member, as the etcd client takes them.
    std::vector<std::string> EndpointList() const;
    std::uint16_t ClientPort(int member) const { return At(member).ClientPort; }
    bool Running(int member) const { return At(member).Pid > 0; }

    // True when the member answers its /health endpoint with health "true" (it is up and
    // the cluster has a leader it can reach).
    bool Healthy(int member) const;
    // The member that leads the cluster now, as the members say; none while there is no leader
    // (an election under way).
    std::optional<int> Leader() const;
    // Waits until the member is healthy; throws with its log's tail when it is not within
    // `timeout` or has exited.
    void AwaitHealthy(int member, std::optional<std::chrono::milliseconds> timeout = {});

    // SIGKILL, then reaped: the member stops at once, as on a crash.
    void Kill(int member);
    // Starts a killed member again on its data and waits until it is healthy.
    void Restart(int member);

    std::string LogText(int member) const;
    const std::string& WorkDir() const { return workDir_; }

private:
    struct Member {
        std::string Name;
        std::string DataDir;
        std::string LogFile;
        std::uint16_t ClientPort = 0;
        std::uint16_t PeerPort = 0;
        pid_t Pid = -1;
    };

    const Member& At(int member) const;
    Member& At(int member);
    void Launch(Member& member, bool fresh);
    // A member that has exited is reaped and marked stopped; true when it still runs.
    bool StillRunning(Member& member);
    std::string InitialCluster() const;
    std::string Tail(const Member& member) const;

    EtcdClusterOptions options_;
    std::string workDir_;
    std::vector<Member> members_;
};

}  // namespace valskarn::launch
