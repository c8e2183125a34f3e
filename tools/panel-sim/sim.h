// A local stand-in for the panel's server: pairing codes and tokens, long polls
// that hand out queued jobs, a record of everything the agents report, and the
// "/descargas/" files. Test and demo use only; it listens on loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace velmora::panelsim {

struct Options {
    std::string host = "127.0.0.1";
    int port = 8787;                       // 0: any free port
    std::filesystem::path downloads;       // served under /descargas/; empty: nothing served
    std::filesystem::path record = "panel-sim.jsonl";
    std::string tenant = "local-de-prueba";
    std::string firstCode;                 // empty: a random one
    // Paired agents (tokens included) are kept here and read back at start, so
    // that a stand-in stopped and started again still knows them; empty: none.
    std::filesystem::path keep;
    // A newer poll of an agent ends its older held one (false), or leaves it
    // held for its wait, where it may be handed jobs (true): a server that
    // cannot tell that the agent started another poll.
    bool holdSuperseded = false;
    // Hands a job out again when the agent shows that it never got it: no
    // result for it, and two polls of the agent, arriving this long after the
    // hand-out, each with fewer than 50 results and none for it
    // (docs/server-contract.md). Zero: never.
    std::chrono::milliseconds redeliverAfter{0};
};

// A fault the stand-in plays on the agent's calls (/api/...) for a while.
// Lose: an answer that carries jobs is cut on its way, after they left the
// queue (an answer lost on the wire); other requests are answered as usual.
enum class Fault { None, Error500, Slow, Drop, Lose };

struct QueuedJob {
    std::string id;
    std::string kind;
    std::string queue;
    std::string payload;  // base64
};

// The pairing alphabet: capital letters without I, L and O, and the digits 2 to 9.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
bool validCode(std::string_view code);

class PanelSim {
public:
    explicit PanelSim(Options opts);
    ~PanelSim();
    PanelSim(const PanelSim&) = delete;
    PanelSim& operator=(const PanelSim&) = delete;

    // Binds, issues the first code and starts serving in the background.
    // Returns false (with why) when the port or the record file cannot be used.
    bool start(std::string* why);
    // Ends held polls and stops serving.
    void stop();
    // Blocks until stop() is called from elsewhere.
    void wait();

    int port() const { return port_; }
    std::string url() const;
    const std::string& firstCode() const { return firstCode_; }

    // A fresh code that pairs once.
    std::string issueCode();
    // Queues a job for the next poll and wakes held polls; returns its id.
    std::string addJob(const std::string& queue, const std::string& bytes, const std::string& kind = "comanda",
                       const std::string& id = {});
    // Revokes by agent id or by token; returns how many agents it hit.
    int revoke(const std::string& agentID, const std::string& token);
    // Plays fault on every agent call for the given time; slow waits delay first.
    void setFault(Fault fault, std::chrono::milliseconds duration, std::chrono::milliseconds delay);

private:
    struct Agent {
        std::string id;
        std::string hostname;
        bool revoked = false;
        uint64_t pollGeneration = 0;  // a newer poll supersedes a held one
        // Jobs handed out with no result yet, while redelivery is on.
        struct Outstanding {
            QueuedJob job;
            std::chrono::steady_clock::time_point handed;
            int quietPolls = 0;  // polls since the wait that said nothing of it
        };
        std::vector<Outstanding> outstanding;
    };

    // A poll of agent came with these results: jobs it shows it never got go
    // back to the front of the queue. Returns their ids.
    std::vector<std::string> redeliverLocked(Agent& agent, const nlohmann::json& results);

    void routes();
    void record(const std::string& line);
    std::string randomHex(size_t bytes);
    std::string newCodeLocked();
    void loadAgents();
    void saveAgentsLocked();
    // The fault in force now, and the slow delay.
    Fault currentFault(std::chrono::milliseconds* delay);

    Options opts_;
    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    int port_ = 0;
    std::string firstCode_;

    std::mutex mu_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::set<std::string> codes_;       // issued, not used yet
    std::set<std::string> usedCodes_;
    std::map<std::string, Agent> agents_;  // by token
    std::deque<QueuedJob> jobs_;
    uint64_t jobCounter_ = 0;
    Fault fault_ = Fault::None;
    std::chrono::steady_clock::time_point faultUntil_;
    std::chrono::milliseconds faultDelay_{0};

    std::mutex recordMu_;
    std::ofstream recordFile_;
};

}  // namespace velmora::panelsim
