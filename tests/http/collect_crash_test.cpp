// The real program killed with SIGKILL in the middle of a burst of submissions: after a
// restart every record file parses and every submission answered 201 is there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using testing_support::Client;
using testing_support::free_port;
using testing_support::TempDir;

namespace {

// The program serving `home` on `port`, output in home/server.log.
class Program : public testing_support::ChildProcess {
public:
    // Starts the program in console mode on its own home folder and port. INITIAL_PASSWORD is
    // passed in the third argument, and output is captured in server.log.
    Program(const fs::path& home, std::uint16_t port)
        : ChildProcess({"--home", home.string(), "--port", std::to_string(port), "--console"}, home / "server.log",
                       {"", true, {"INITIAL_PASSWORD=crash-test-password"}}) {}
    // Polls a read-back query every 20 ms, at most 500 times (about ten seconds), as long as
    // started() holds. Connection errors while the server is still coming up are swallowed.
    bool ready(Client& client) {
        for (int i = 0; i < 500 && started(); ++i) {
            try {
                if (client.get("/api/submissions?teacher=probe").status == 200) return true;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

// The same home and port are reused for the restart, so the second program reads exactly what the
// killed one left on disk.
TEST(CollectCrash, AcknowledgedSubmissionsSurviveSigkill) {
    TempDir home;
    const auto port = free_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto program = std::make_unique<Program>(home.path(), port);
    Client probe(base);
    ASSERT_TRUE(program->ready(probe)) << "the program did not start";

    constexpr int THREADS = 6;
    std::mutex mutex;
    std::set<std::string> acknowledged;  // activity/filename
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t) {
        // Each sender cycles through three activities with payloads of 2000 to 3800 bytes, so
        // writes of different sizes are in flight when the kill lands.
        senders.emplace_back([&, t] {
            Client client(base);
            for (int i = 0; !stop; ++i) {
                std::string activity = "act" + std::to_string(i % 3);
                nlohmann::json body = {{"teacher", "teach"}, {"activity_id", activity},
                                       {"student_id", "s" + std::to_string(t)}, {"n", i},
                                       {"payload", std::string(2000 + (i % 7) * 300, 'x')}};
                try {
                    auto result = client.post_json("/api/submit", body);
                    // Only a 201 answer counts as acknowledged; any other status is skipped and
                    // sending goes on.
                    if (result.status != 201) continue;
                    std::lock_guard lock(mutex);
                    acknowledged.insert(activity + "/" + result.json()["filename"].get<std::string>());
                    ++answered;
                } catch (const std::exception&) {
                    // After the kill every request fails, which is how each sender loop ends
                    // besides the stop flag.
                    return;  // the server is gone
                }
            }
        });
    }
    // Kill in the middle of the burst.
    while (answered < 150) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The kill comes before the stop flag, so requests are still being sent at the moment the
    // process dies.
    program->kill_now();
    stop = true;
    for (auto& sender : senders) sender.join();
    // Nothing below is meaningful unless at least the 150 answers waited for were recorded.
    ASSERT_GE(acknowledged.size(), 150u);

    program = std::make_unique<Program>(home.path(), port);
    ASSERT_TRUE(program->ready(probe)) << "the program did not start again";

    fs::path data = home.path() / "templates" / "teach" / "data";
    std::set<std::string> on_disk;
    for (const auto& folder : fs::directory_iterator(data)) {
        for (const auto& file : fs::directory_iterator(folder.path())) {
            std::string name = file.path().filename().string();
            // Any file without the .json extension is skipped, so only finished records are
            // checked.
            if (file.path().extension() != ".json") continue;  // an unfinished temporary file
            std::ifstream in(file.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            // With exceptions off, a parse failure gives a discarded value, which fails the
            // is_object check instead of throwing.
            auto record = nlohmann::json::parse(text.str(), nullptr, false);
            EXPECT_TRUE(record.is_object()) << file.path() << " does not parse";
            on_disk.insert(folder.path().filename().string() + "/" + name);
        }
    }
    // Every acknowledged name must exist. Files written but never answered may also be present,
    // which is why the check runs one way only.
    for (const auto& name : acknowledged) EXPECT_TRUE(on_disk.count(name)) << name << " was acknowledged but is lost";

    // The restarted server reads them all back.
    auto answer = probe.get("/api/submissions?teacher=teach&limit=1").json();
    // limit=1 still reports the full total, which must equal every record file found on disk.
    EXPECT_EQ(answer["total"].get<std::size_t>(), on_disk.size());
}

}  // namespace
