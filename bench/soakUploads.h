#pragma once
// The upload side of the soak: an object store behind a web filter that redirects every third put
// and stalls now and then, recordings for the scans to find, bursts of scan orders, and bursts of
// slow connections to the local port. Included by soak.cpp only, after <httplib.h>.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os/crypto.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace soak {

// The object store and the filter in front of it. A put is stored in memory as its size only.
class Store {
public:
    Store() {
        server_.Put(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/landing") {
                ++landings_;
                res.status = 200;
                return;
            }
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return !stalled_; });
            }
            if (++puts_ % 3 == 0) {
                ++redirects_;
                res.status = 303;
                res.set_header("Location", "/landing");
                return;
            }
            std::lock_guard lk(mu_);
            sizes_[req.path] = req.body.size();
            res.status = 200;
            // As a store answers a put: the object's MD5, without which the service keeps the file.
            res.set_header("ETag", "\"" + os::hex(os::md5(req.body)) + "\"");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~Store() {
        stall(false);
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // While stalled, every put waits.
    void stall(bool on) {
        {
            std::lock_guard lk(mu_);
            stalled_ = on;
        }
        cv_.notify_all();
    }
    // Size of the object stored at an address path, or -1.
    long sizeAt(const std::string& path) const {
        std::lock_guard lk(mu_);
        auto it = sizes_.find(path);
        return it == sizes_.end() ? -1 : long(it->second);
    }
    long puts() const { return puts_; }
    long redirects() const { return redirects_; }
    long landings() const { return landings_; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stalled_ = false;
    std::map<std::string, size_t> sizes_;
    std::atomic<long> puts_{0}, redirects_{0}, landings_{0};
};

constexpr const char* kBucket = "soak-files";
constexpr const char* kObjectPath = "soak/";

// The settings lines that send uploads to the store.
inline std::string storageSettings(const Store& store, const std::string& businessUrl) {
    return "[storage]\nendpoint = " + store.url() + "\nbucketName = " + kBucket + "\nobjectPath = " + kObjectPath +
           "\naccessKeyId = LTAI5tSoakStore0\naccessKeySecret = SoakStoreSecretOfThirtyChars30\nregion = cn-soak"
           "\njobTime = 1\nsnapSendUrl = " + businessUrl + "/api/v1/client/snapshot\n";
}

// Recordings written into the upload folder; at the end each one is either still there or
// stored whole.
class Recordings {
public:
    explicit Recordings(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
    }
    // A recording old enough to be taken at the next scan.
    void write() {
        std::string name = "S" + std::to_string(next_) + "-L1-take.wav";
        std::ofstream(folder_ / name, std::ios::binary) << std::string(2000 + next_ % 1000, 'r');
        std::filesystem::last_write_time(folder_ / name,
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        ++next_;
    }
    struct Count {
        long written = 0, stored = 0, left = 0, lost = 0;
    };
    Count count(const Store& store) const {
        Count c;
        for (long i = 0; i < next_; ++i) {
            std::string name = "S" + std::to_string(i) + "-L1-take.wav";
            long size = 2000 + i % 1000;
            ++c.written;
            if (std::filesystem::exists(folder_ / name)) ++c.left;
            else if (store.sizeAt(std::string("/") + kBucket + "/" + kObjectPath + "S" + std::to_string(i) +
                                  "/L1/audios/" + name) == size)
                ++c.stored;
            else ++c.lost;
        }
        return c;
    }

private:
    std::filesystem::path folder_;
    long next_ = 0;
};

// Connections to the local port that send half a request line and then nothing; each burst
// closes the previous one's.
class SlowClients {
public:
    ~SlowClients() { closeAll(); }
    void burst(int port, int n) {
        closeAll();
        for (int i = 0; i < n; ++i) {
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(uint16_t(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (s < 0) continue;
            auto before = std::chrono::steady_clock::now();
            int rc = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
            long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before)
                               .count());
            slowestMs_ = std::max(slowestMs_.load(), ms);
            if (rc == 0) {
                static const char kPart[] = "GET /win-server/vexo/getResource?rcsKey=";
                (void)::send(s, kPart, sizeof kPart - 1, MSG_NOSIGNAL);
                ++opened_;
            }
            open_.push_back(s);
        }
    }
    long opened() const { return opened_; }
    long slowestConnectMs() const { return slowestMs_; }

private:
    void closeAll() {
        for (int s : open_) ::close(s);
        open_.clear();
    }
    std::vector<int> open_;
    std::atomic<long> opened_{0}, slowestMs_{0};
};

}  // namespace soak
