// Times download_exam of one exam of 100 questions, each with its own picture of about
// 200 KiB, from the stand-in cloud: the first time (every picture fetched into cbt-assets)
// and the second (every picture already cached, none fetched). Each round is a fresh host
// over a fresh database; the stand-in counts the picture requests so the second download
// is shown to fetch none.
#include <utility>  // before Asio, see runtime.hpp

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/download.hpp"
#include "cloud/sign_in.hpp"
#include "cloud_standin.hpp"
#include "db/db.hpp"
#include "host.hpp"
#include "lib/log.hpp"
#include "lib/runtime.hpp"
#include "lib/uuid.hpp"
#include "shell.hpp"
#include "state.hpp"

using namespace quorvex;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// An open exam of the stand-in's hall whose questions the bench replaces.
constexpr std::string_view space_id = "sp-greenfield";
constexpr std::string_view group_id = "eg-second-term";
constexpr std::string_view exam_id = "ex-math-jss1";

struct Options {
    int questions = 100;
    int kb = 200;
    int rounds = 5;
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: download_bench [--questions N] [--kb K] [--rounds R]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc) usage();
        const int v = std::atoi(argv[++i]);
        if (a == "--questions") o.questions = v;
        else if (a == "--kb") o.kb = v;
        else if (a == "--rounds") o.rounds = v;
        else usage();
    }
    if (o.questions < 1 || o.questions > 10000 || o.kb < 1 || o.kb > 4096 || o.rounds < 1 || o.rounds > 100) usage();
    return o;
}

class TempDir {
public:
    TempDir() : path_(fs::temp_directory_path() / ("quorvex-download-bench-" + new_uuid_v4())) {
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

json big_exam(const std::string& media, const Options& o) {
    json questions = json::array();
    for (int n = 1; n <= o.questions; ++n) {
        const std::string id = "q-big-" + std::to_string(n);
        questions.push_back({{"id", id},
                             {"question", "Which label names the part marked in picture " + std::to_string(n) + "?"},
                             {"type", "objective"},
                             {"mark", 1},
                             {"questionImage", media + "/big-" + std::to_string(n) + ".png?kb=" + std::to_string(o.kb)},
                             {"options", json::array({{{"label", "A"}, {"correct", true}},
                                                      {{"label", "B"}},
                                                      {{"label", "C"}},
                                                      {{"label", "D"}}})}});
    }
    return {{"id", exam_id}, {"questions", std::move(questions)}};
}

std::size_t media_requests(test::CloudStandin& cloud) {
    std::size_t n = 0;
    for (const auto& r : cloud.requests())
        if (r["path"].get<std::string>().starts_with("/media/")) ++n;
    return n;
}

struct Folder {
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
};

Folder folder_size(const fs::path& folder) {
    Folder f;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        ++f.files;
        f.bytes += e.file_size(ec);
    }
    return f;
}

struct Timed {
    double ms = 0;
    std::size_t fetched = 0;  // picture requests the stand-in saw
    Folder cached;
};

// block_on needs a value it can make empty; a command's result cannot be.
admin::CommandResult run(asio::awaitable<admin::CommandResult> task) {
    auto wrapped = [](asio::awaitable<admin::CommandResult> t) -> asio::awaitable<std::optional<admin::CommandResult>> {
        co_return co_await std::move(t);
    };
    return *block_on(wrapped(std::move(task)));
}

Timed download(test::CloudStandin& cloud, const std::shared_ptr<Shell>& shell, const fs::path& assets) {
    const std::size_t before = media_requests(cloud);
    const auto t0 = Clock::now();
    auto answer = run(cloud::download_exam(shell, std::string(space_id), std::string(group_id),
                                                "Second Term Examinations", std::string(exam_id)));
    const auto t1 = Clock::now();
    if (!answer) {
        std::fprintf(stderr, "download_exam failed: %s\n", answer.error().message().c_str());
        std::exit(1);
    }
    Timed t;
    t.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    t.fetched = media_requests(cloud) - before;
    t.cached = folder_size(assets);
    return t;
}

// "median M ms (min A, max B)" over the rounds.
std::string summary(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    const double median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    char buf[96];
    std::snprintf(buf, sizeof buf, "median %.1f ms (min %.1f, max %.1f)", median, v.front(), v.back());
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // The cache logs every picture it stores; a hundred lines would be timed too.
    log::set_level(spdlog::level::warn);

    test::CloudStandin cloud;
    if (!cloud.ok()) {
        std::fprintf(stderr, "cloud stand-in: %s\n", cloud.error().c_str());
        return 1;
    }
    const json changed = cloud.control("POST", "/__control/exam", big_exam(cloud.base() + "/media", o));
    // The stand-in makes each picture on its first request; make them all before timing.
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), cloud.port());
    for (int n = 1; n <= o.questions; ++n) {
        const auto reply = test::fetch(at, "GET", "/media/big-" + std::to_string(n) + ".png?kb=" + std::to_string(o.kb),
                                       {}, {});
        if (reply.status != 200) {
            std::fprintf(stderr, "the stand-in answered %d for picture %d\n", reply.status, n);
            return 1;
        }
    }
    std::printf("exam %s: %d questions, one picture of about %d KiB each\n", std::string(exam_id).c_str(),
                changed.at("questionCount").get<int>(), o.kb);

    std::vector<double> first_ms;
    std::vector<double> second_ms;
    for (int round = 1; round <= o.rounds; ++round) {
        TempDir dir;
        auto db = lock_and_open_db((dir.path() / "exam.db").string(), 2);
        if (!db) {
            std::fprintf(stderr, "open_db: %s\n", db.error().full().c_str());
            return 1;
        }
        const fs::path assets = dir.path() / "cbt-assets";
        auto shell = std::make_shared<Shell>(cloud.endpoint());
        shell->unlocked = true;
        RunningHost host;
        host.state = std::make_shared<HostState>(std::move(*db), assets, 0);
        shell->store_host(std::move(host));
        if (auto signed_in = run(cloud::cloud_login(shell, "admin@school.test", "correct horse")); !signed_in) {
            std::fprintf(stderr, "cloud_login failed: %s\n", signed_in.error().message().c_str());
            return 1;
        }

        const Timed first = download(cloud, shell, assets);
        const Timed second = download(cloud, shell, assets);
        std::printf("round %d: first %6.1f ms (%zu pictures fetched, %zu files, %ju bytes cached)   "
                    "second %6.1f ms (%zu fetched, %zu files, %ju bytes)\n",
                    round, first.ms, first.fetched, first.cached.files, first.cached.bytes, second.ms, second.fetched,
                    second.cached.files, second.cached.bytes);
        if (first.fetched != static_cast<std::size_t>(o.questions) || second.fetched != 0) {
            std::fprintf(stderr, "expected %d pictures fetched the first time and none the second\n", o.questions);
            return 1;
        }
        first_ms.push_back(first.ms);
        second_ms.push_back(second.ms);
    }
    std::printf("first download:  %s\nsecond download: %s\n", summary(first_ms).c_str(), summary(second_ms).c_str());
    return 0;
}
