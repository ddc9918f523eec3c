/*
 * Exercises HubApi against a local FixtureHub serving a folder of files: listing, glob selection,
 * downloading snapshots into a local folder, and the failure paths. Each HubApiTest writes a small
 * repository into served_, starts the hub on it and builds clients that download into local_;
 * switches set on the hub inject server errors, redirects, malformed listings, stalls and dropped
 * connections. Most tests then check the HubError kind and that no file is left in the local copy.
 * The offline tests rely on the listing a successful call remembers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <stop_token>

#include "platform/foundation/Task.h"
#include "platform/foundation/testing/TemporaryFolder.h"
#include "platform/hub/HubApi.h"
#include "platform/hub/HubError.h"
#include "platform/hub/RepoPaths.h"
#include "tools/fixture-hub/FixtureHub.h"

using namespace platform::hub;
using platform::testing::TemporaryFolder;
using quorvane::tools::FixtureHub;
namespace fs = std::filesystem;

namespace {

// The repository every fixture serves and every test asks for; it becomes two folder levels under
// models/ in the local copy.
constexpr const char* kRepo = "owner/models";

// Creates missing parent folders first, and writes in binary so the weight bytes land unchanged.
void writeFile(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Every file below `folder`, relative, links included.
std::vector<std::string> filesBelow(const fs::path& folder) {
  // The error_code overload makes a missing folder give an empty list instead of throwing, which
  // the tests use to show that nothing was created.
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    // A link to a folder is listed but not entered, as the iterator does not follow directory
    // links by default, so a planted link still shows up.
    if (!entry.is_directory() || entry.is_symlink()) {
      files.push_back(fs::relative(entry.path(), folder).generic_string());
    }
  }
  // Sorted so results compare equal to literal lists whatever the directory order.
  std::sort(files.begin(), files.end());
  return files;
}

// Returns the kind of the HubError that action throws; if it throws nothing the test fails and
// localFiles is returned, and any other exception passes through.
HubError::Kind kindOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const HubError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no HubError";
  return HubError::Kind::localFiles;
}

// A repository with one large weight file (several transfer chunks) served on its own port.
class HubApiTest : public testing::Test {
 protected:
  void SetUp() override {
    // The byte pattern varies along the file, so a block written at the wrong offset does not
    // compare equal to the original.
    weights_.resize(3 * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < weights_.size(); ++i) weights_[i] = static_cast<char>(i * 31 % 251);
    const fs::path repo = served_ / kRepo;
    // This model.json is 10 bytes, the 10 that the progress test adds to the weight size.
    writeFile(repo / "openai_whisper-base/AudioEncoder.mlmodelc/model.json", "{\"kind\":1}");
    writeFile(repo / "openai_whisper-base/weights/weight.bin", weights_);
    writeFile(repo / "openai_whisper-tiny/model.json", "tiny");
    writeFile(repo / "config.json", "{}");
    // Started only after the files exist, so the first request already sees the whole repository.
    hub_.start();
  }

  HubApi client(std::optional<std::string> token = std::nullopt) const {
    return HubApi({.downloadBase = local_.path(), .token = token, .endpoint = hub_.endpoint()});
  }
  fs::path localRepo() const { return local_.path() / "models" / kRepo; }

  // served_ must stay declared before hub_, which is built from its path; members initialize in
  // declaration order.
  TemporaryFolder served_;
  TemporaryFolder local_;
  FixtureHub hub_{served_.path()};
  std::string weights_;
};

}  // namespace

TEST(RepoPaths, GlobsMatchWholePathsAcrossSeparators) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*base/*", "openai_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin", true},
      {"*base/*", "openai_whisper-base.en/model.json", false},
      {"*openai*base/*", "distil_openai-x_base/a", true},
      {"config.json", "config.json", true},
      {"config.json", "sub/config.json", false},
      {"*", "a/b/c", true},
      {"*.json", "a/b.json", true},
  };
  for (const auto& [pattern, path, matches] : cases) {
    EXPECT_EQ(globMatches(pattern, path), matches) << pattern << " " << path;
  }
}

TEST(RepoPaths, RefusesPathsAndIdsThatCouldLeaveTheirFolder) {
  // Parent steps, absolute paths, empty segments, backslashes, an embedded NUL, "." segments, a
  // trailing slash and a control character are all refused, while spaces inside a name pass.
  const std::string refusedPaths[] = {
      "../x", "/etc/passwd", "a/../b", "a//b", "a\\b", std::string("a\0b", 3),
      "./a",  "a/",          "",       "a/\n"};
  for (const auto& path : refusedPaths) {
    EXPECT_EQ(kindOf([&] { checkRepoPath(path); }), HubError::Kind::unsafePath) << path;
  }
  EXPECT_NO_THROW(checkRepoPath("openai_whisper-base/weights/weight 1.bin"));
  // Extra levels, dot-leading names, "..", spaces, an empty id and a trailing slash are refused;
  // plain owner/name ids pass.
  for (const char* id : {"../x", "a/b/c", ".hidden", "a/..", "", "a b", "a/"}) {
    EXPECT_EQ(kindOf([&] { checkRepoId(id); }), HubError::Kind::unsafePath) << id;
  }
  EXPECT_NO_THROW(checkRepoId("rizezariru/dazivizi-coreml"));
  EXPECT_NO_THROW(checkRepoId("openai/whisper-large-v3"));
}

TEST(HubClient, PlainHttpOnlyToThisMachine) {
  // The constructor itself refuses plain http to a host that is not this machine, while https is
  // accepted at construction.
  EXPECT_EQ(
      kindOf([] { HubApi({.downloadBase = "/nonexistent", .endpoint = "http://hub.example"}); }),
      HubError::Kind::insecureEndpoint);
  EXPECT_NO_THROW(HubApi({.downloadBase = "/nonexistent", .endpoint = "https://hub.example/"}));
  // The local copy of id a/b sits at downloadBase/models/a/b.
  EXPECT_EQ(
      HubApi({.downloadBase = "/x", .endpoint = "https://hub.example/"}).localRepoLocation("a/b"),
      fs::path("/x/models/a/b"));
}

TEST_F(HubApiTest, ListsAndFetchesTheMatchingFilesWithProgress) {
  const HubApi api = client();
  EXPECT_EQ(api.getFilenames(kRepo, {"*base/*"}),
            (std::vector<std::string>{"openai_whisper-base/AudioEncoder.mlmodelc/model.json",
                                      "openai_whisper-base/weights/weight.bin"}));

  std::vector<HubProgress> reports;
  const fs::path folder =
      api.snapshot(kRepo, {"*base/*"}, "main", [&](const HubProgress& p) { reports.push_back(p); });
  EXPECT_EQ(folder, localRepo());
  EXPECT_EQ(filesBelow(folder),
            (std::vector<std::string>{"openai_whisper-base/AudioEncoder.mlmodelc/model.json",
                                      "openai_whisper-base/weights/weight.bin"}));
  EXPECT_EQ(readFile(folder / "openai_whisper-base/weights/weight.bin"), weights_);
  // More than three reports shows progress came in several steps, and the first is at zero before
  // any byte arrives.
  ASSERT_GT(reports.size(), 3u);
  EXPECT_EQ(reports.front().completedBytes, 0);
  EXPECT_EQ(reports.back().completedBytes, reports.back().totalBytes);
  // The total is the listed size of both selected files: the weights plus the 10-byte model.json.
  EXPECT_EQ(reports.back().totalBytes, static_cast<std::int64_t>(weights_.size() + 10));
  EXPECT_EQ(reports.back().completedFiles, 2u);
  EXPECT_DOUBLE_EQ(reports.back().fractionCompleted(), 1.0);
  // Completed bytes never go backwards between reports.
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].completedBytes, reports[i - 1].completedBytes);
  }

  // A second snapshot keeps what is there and fetches nothing.
  const auto fetchesBefore = hub_.requests().size();
  api.snapshot(kRepo, {"*base/*"});
  EXPECT_EQ(hub_.requests().size(), fetchesBefore + 1);  // the listing only
}

TEST_F(HubApiTest, FailuresLeaveNoFileUnderItsFinalName) {
  struct Case {
    const char* name;
    FixtureHub::Switches switches;
    HubError::Kind kind;
    // The HTTP status the error should carry; a truncated body has none.
    std::optional<long> status;
  };
  const Case cases[] = {
      {"server error", {.serverError = true}, HubError::Kind::httpStatus, 500},
      {"not found", {.notFound = true}, HubError::Kind::httpStatus, 404},
      {"truncated", {.truncate = true}, HubError::Kind::transfer, std::nullopt},
      {"token missing", {.requiredToken = "secret"}, HubError::Kind::httpStatus, 401},
  };
  for (const auto& testCase : cases) {
    // Clears the local copy before each case so a file from an earlier case cannot hide a leak.
    fs::remove_all(local_.path() / "models");
    hub_.setSwitches(testCase.switches);
    try {
      client().snapshot(kRepo, {"*base/*"});
      ADD_FAILURE() << testCase.name << ": no error";
    } catch (const HubError& error) {
      EXPECT_EQ(error.kind(), testCase.kind) << testCase.name << ": " << error.what();
      EXPECT_EQ(error.status(), testCase.status) << testCase.name;
    }
    // Any file left below the repository folder, under any name, fails the case.
    for (const auto& file : filesBelow(localRepo())) ADD_FAILURE() << testCase.name << ": " << file;
  }
  // With the switches reset the hub works again, yet an unknown repository still fails with an
  // HTTP status.
  hub_.setSwitches({});
  EXPECT_EQ(kindOf([&] { client().listFiles("owner/unknown"); }), HubError::Kind::httpStatus);
}

TEST_F(HubApiTest, TheTokenGoesOnlyToTheHubsOwnHost) {
  // A redirect on the same host keeps the token: every request, the redirected one included, must
  // carry authorization.
  hub_.setSwitches({.redirect = true, .requiredToken = "secret"});
  client("secret").snapshot(kRepo, {"*tiny/*"});
  EXPECT_EQ(readFile(localRepo() / "openai_whisper-tiny/model.json"), "tiny");
  for (const auto& request : hub_.requests()) EXPECT_TRUE(request.hadAuthorization) << request.path;

  fs::remove_all(local_.path() / "models");
  // Redirected to another host name, the final /raw/ request must arrive without the token while
  // the download still succeeds.
  hub_.setSwitches({.redirectToOtherHost = true, .requiredToken = "secret"});
  client("secret").snapshot(kRepo, {"*tiny/*"});
  EXPECT_EQ(readFile(localRepo() / "openai_whisper-tiny/model.json"), "tiny");
  const auto requests = hub_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests.back().path.starts_with("/raw/"));
  EXPECT_TRUE(requests.back().host.starts_with("localhost"));
  EXPECT_FALSE(requests.back().hadAuthorization);
}

TEST_F(HubApiTest, HostileListingsAreRefusedBeforeAnythingIsWritten) {
  const std::string hostile[] = {"../x",  "/etc/passwd", "a\\b", std::string("a\0b", 3),
                                 "a/./b", "a//b"};
  // "../x" would land beside the temporary folder, where other programs may keep files of
  // their own: compare with what was there before.
  const auto beside = local_.path().parent_path() / "x";
  // Usually empty, since filesBelow gives nothing for a folder that does not exist.
  const auto besideBefore = filesBelow(beside);
  for (const auto& path : hostile) {
    fs::remove_all(local_.path() / "models");
    // The hub adds one entry with the hostile name and size 1 to the listing, and the snapshot
    // must fail with nothing written below the local repository.
    hub_.setSwitches({.extraListing = {{{"rfilename", path}, {"size", 1}}}});
    EXPECT_EQ(kindOf([&] { client().snapshot(kRepo, {"*"}); }), HubError::Kind::unsafePath) << path;
    EXPECT_TRUE(filesBelow(localRepo()).empty()) << path;
  }
  // Shapes that are not a listing.
  for (const auto& entry : {nlohmann::json("text"), nlohmann::json{{"rfilename", 3}},
                            nlohmann::json{{"rfilename", "a"}, {"size", -1}},
                            nlohmann::json{{"rfilename", "a"}, {"size", "1"}}}) {
    // A non-object entry, a non-string name, a negative size and a size given as text each make
    // the listing invalid.
    hub_.setSwitches({.extraListing = {entry}});
    EXPECT_EQ(kindOf([&] { client().listFiles(kRepo); }), HubError::Kind::invalidResponse)
        << entry.dump();
  }
  EXPECT_EQ(filesBelow(beside), besideBefore);
}

TEST_F(HubApiTest, SizesThatAddUpPastTheLargestSizeAreRefused) {
  // The largest int64 size plus 1 would overflow the total, so the sum is refused before any file
  // is written.
  hub_.setSwitches(
      {.extraListing = {{{"rfilename", "a"}, {"size", std::numeric_limits<std::int64_t>::max()}},
                        {{"rfilename", "b"}, {"size", 1}}}});
  EXPECT_EQ(kindOf([&] { client().snapshot(kRepo, {"*"}); }), HubError::Kind::invalidResponse);
  EXPECT_TRUE(filesBelow(localRepo()).empty());
}

TEST_F(HubApiTest, APlantedLinkInTheLocalCopyIsRefused) {
  TemporaryFolder outside;
  fs::create_directories(localRepo());
  // Replaces the base folder with a link to a folder outside; writing through it would put files
  // outside the local copy.
  fs::create_directory_symlink(outside.path(), localRepo() / "openai_whisper-base");
  EXPECT_EQ(kindOf([&] { client().snapshot(kRepo, {"*base/*"}); }), HubError::Kind::unsafePath);
  EXPECT_TRUE(filesBelow(outside.path()).empty());

  // A link in place of the repository folder itself.
  fs::remove_all(local_.path() / "models");
  fs::create_directories(local_.path() / "models/owner");
  // This time the link replaces the repository folder itself, under a real models/owner.
  fs::create_directory_symlink(outside.path(), localRepo());
  EXPECT_EQ(kindOf([&] { client().snapshot(kRepo, {"*tiny/*"}); }), HubError::Kind::unsafePath);
  EXPECT_TRUE(filesBelow(outside.path()).empty());
}

TEST_F(HubApiTest, OfflineACompleteLocalCopyServesAndAnIncompleteOneDoesNot) {
  const fs::path folder = client().snapshot(kRepo, {"*base/*"});
  // With the hub stopped, the complete copy and the remembered listing answer both calls.
  hub_.stop();
  EXPECT_EQ(client().snapshot(kRepo, {"*base/*"}), folder);
  EXPECT_EQ(client().getFilenames(kRepo, {"*base/*"}).size(), 2u);

  // Removing one selected file makes the copy incomplete, so the unreachable hub is reported
  // instead.
  fs::remove(folder / "openai_whisper-base/AudioEncoder.mlmodelc/model.json");
  EXPECT_EQ(kindOf([&] { client().snapshot(kRepo, {"*base/*"}); }), HubError::Kind::unreachable);
  // Never listed: nothing to judge a local copy by.
  EXPECT_EQ(kindOf([&] { client().snapshot("owner/other", {"*"}); }), HubError::Kind::unreachable);
}

TEST_F(HubApiTest, AHubAnsweringWithAnErrorFallsBackToTheRememberedListing) {
  const fs::path folder = client().snapshot(kRepo, {"*base/*"});
  // A server error, a rate limit, an unavailable answer and a proxy page; each must fall back to
  // the complete local copy.
  const FixtureHub::Switches failures[] = {
      {.serverError = true}, {.errorStatus = 429}, {.errorStatus = 503}, {.proxyPage = true}};
  for (const auto& failure : failures) {
    hub_.setSwitches(failure);
    EXPECT_EQ(client().snapshot(kRepo, {"*base/*"}), folder);
    EXPECT_EQ(client().getFilenames(kRepo, {"*base/*"}).size(), 2u);
  }
  // An incomplete copy gives the hub's own failure, naming what is missing.
  fs::remove(folder / "openai_whisper-base/weights/weight.bin");
  hub_.setSwitches({.errorStatus = 429});
  try {
    client().snapshot(kRepo, {"*base/*"});
    ADD_FAILURE() << "no error";
  } catch (const HubError& error) {
    EXPECT_EQ(error.kind(), HubError::Kind::httpStatus);
    EXPECT_EQ(error.status(), 429);
    // The message names the missing file by its repository path.
    EXPECT_NE(std::string(error.what()).find("lacks openai_whisper-base/weights/weight.bin"),
              std::string::npos)
        << error.what();
  }
  // Never listed: the failure stands.
  EXPECT_EQ(kindOf([&] { client().snapshot("owner/other", {"*"}); }), HubError::Kind::httpStatus);
  // A cancellation is never answered from memory.
  hub_.setSwitches({});
  // Requested before the call starts, so the token is already stopped when listFiles sees it.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(client().listFiles(kRepo, "main", stop.get_token()), platform::CancellationError);
}

TEST_F(HubApiTest, CancellingStopsTheTransferAndLeavesNoPartialFile) {
  std::stop_source stop;
  EXPECT_THROW(client().snapshot(
                   kRepo, {"*weight.bin"}, "main",
                   [&](const HubProgress& progress) {
                     // Stops once the first body bytes are reported, so the cancel lands
                     // mid-transfer.
                     if (progress.completedBytes > 0) stop.request_stop();
                   },
                   stop.get_token()),
               platform::CancellationError);
  // Not even the partial download may remain.
  EXPECT_TRUE(filesBelow(localRepo() / "openai_whisper-base").empty()) << "left behind";
}

TEST_F(HubApiTest, TheDefaultDataFolderIsCreatedPrivate) {
  ::setenv("XDG_DATA_HOME", (local_ / "xdg").c_str(), 1);
  const fs::path folder = HubApi({.endpoint = hub_.endpoint()}).snapshot(kRepo, {"config.json"});
  EXPECT_EQ(folder, local_ / "xdg/Quorvane/models" / kRepo);
  EXPECT_EQ(readFile(folder / "config.json"), "{}");
  // Only the owner may read, write or enter the created data folder.
  EXPECT_EQ(fs::status(local_ / "xdg/Quorvane").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(HubApiTest, ABodyLongerThanItsListedSizeEndsAtOnce) {
  FixtureHub::Switches switches;
  // Lists the weights as 10 bytes while the hub still sends the whole file.
  switches.listedSizes["openai_whisper-base/weights/weight.bin"] = 10;
  hub_.setSwitches(switches);
  std::int64_t mostCompleted = 0;
  std::int64_t total = 0;
  try {
    client().snapshot(kRepo, {"*weight.bin"}, "main", [&](const HubProgress& progress) {
      mostCompleted = std::max(mostCompleted, progress.completedBytes);
      total = progress.totalBytes;
    });
    ADD_FAILURE() << "no error";
  } catch (const HubError& error) {
    EXPECT_EQ(error.kind(), HubError::Kind::transfer) << error.what();
  }
  // Progress takes the listed 10 as its total and never reports more than that.
  EXPECT_EQ(total, 10);
  EXPECT_LE(mostCompleted, total);
  EXPECT_TRUE(filesBelow(localRepo() / "openai_whisper-base").empty()) << "left behind";
}

TEST_F(HubApiTest, AStopEndsAStalledTransferAtOnce) {
  hub_.setSwitches({.stallAfter = 1000});
  // Each stop ends its transfer well inside curl's own poll interval of a second. Without a
  // wake-up a stop waits for the poll's time-out, which one stop could still meet by chance,
  // three in a row hardly.
  for (int round = 0; round < 3; ++round) {
    std::stop_source stop;
    std::promise<void> arrived;
    auto started = arrived.get_future();
    auto fetch = std::async(std::launch::async, [&] {
      // told keeps the promise from being set twice, which would throw.
      bool told = false;
      client().snapshot(
          kRepo, {"*weight.bin"}, "main",
          [&](const HubProgress& progress) {
            if (progress.completedBytes > 0 && !std::exchange(told, true)) arrived.set_value();
          },
          stop.get_token());
    });
    // Stops only once bytes have arrived, so the stop meets a transfer in progress.
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_EQ(fetch.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300))
        << "round " << round;
    // get rethrows the CancellationError the snapshot threw on its worker thread.
    EXPECT_THROW(fetch.get(), platform::CancellationError);
    EXPECT_TRUE(filesBelow(localRepo() / "openai_whisper-base").empty()) << "left behind";
  }
}

TEST_F(HubApiTest, AConnectionDroppedMidBodyIsACutOffTransferNotNoNetwork) {
  // The body's first bytes arrive, then the network drops the connection.
  hub_.setSwitches({.stallAfter = 1000});
  try {
    client().snapshot(kRepo, {"*weight.bin"}, "main", [&](const HubProgress& progress) {
      // Changing the switches from the progress callback drops the connection after the body has
      // begun.
      if (progress.completedBytes > 0) hub_.setSwitches({.dropConnection = true});
    });
    ADD_FAILURE() << "no error";
  } catch (const HubError& error) {
    EXPECT_EQ(error.kind(), HubError::Kind::transfer) << error.what();
  }
  EXPECT_TRUE(filesBelow(localRepo() / "openai_whisper-base").empty()) << "left behind";

  // Before any answer, a connection that fails is still no network.
  hub_.stop();
  EXPECT_EQ(kindOf([&] { client().snapshot(kRepo, {"*weight.bin"}); }),
            HubError::Kind::unreachable);
}

TEST_F(HubApiTest, AWriteRefusedForLackOfSpaceIsToldApart) {
  // Builds a client whose writeFault reports error for every file whose name starts with fileStart
  // and succeeds for the rest.
  const auto failing = [&](const std::string& fileStart, std::errc error) {
    return HubApi({.downloadBase = local_.path(),
                   .endpoint = hub_.endpoint(),
                   .writeFault = [=](const fs::path& file) {
                     return file.filename().string().starts_with(fileStart)
                                ? std::make_error_code(error)
                                : std::error_code();
                   }});
  };
  // The listing, which the caller still gets to size what it needs.
  try {
    // Fails the write of the file whose name starts with main.json during listFiles; the
    // UnrememberedListing still carries all 4 files of the repository.
    failing("main.json", std::errc::no_space_on_device).listFiles(kRepo);
    ADD_FAILURE() << "no error";
  } catch (const UnrememberedListing& error) {
    EXPECT_EQ(error.kind(), HubError::Kind::noSpace);
    EXPECT_EQ(error.files().size(), 4u);
  }
  // A block of a download, which leaves no partial file.
  EXPECT_EQ(kindOf([&] {
              // Fails a write of the weight file's ".part-" file during the download; that file
              // must be gone afterwards.
              failing(".weight.bin.part-", std::errc::no_space_on_device)
                  .snapshot(kRepo, {"*weight.bin"});
            }),
            HubError::Kind::noSpace);
  EXPECT_TRUE(filesBelow(localRepo() / "openai_whisper-base").empty()) << "left behind";
  // Any other refusal stays a failure of the local files.
  EXPECT_EQ(
      kindOf([&] {
        failing(".weight.bin.part-", std::errc::permission_denied).snapshot(kRepo, {"*weight.bin"});
      }),
      HubError::Kind::localFiles);
}
