// Power cuts under the file layer, against a real smbd: the layer's cache folder is on a
// PowerCutDisk, which keeps what a power cut would leave of it (only what was synced). After
// the cut a new layer is started on that state, as the next mount would be, and sends what it
// finds; the NAS must then hold every byte the application was told is kept, and nothing the
// application was told is gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/files.h"
#include "engine/powercut_disk.h"
#include "engine/smb.h"
#include "internal/core/json.h"
#include "testbed/smb/smbd.h"

namespace engine {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Files = std::map<std::string, std::string>;  // name -> content

const testbed::SmbdOptions kOpts{{{"blcuttest", "cut-pass"}}, {{"files"}}};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string tempDir(const char* prefix) {
  std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

std::span<const char> bytes(const std::string& s) { return std::span<const char>(s.data(), s.size()); }

// What the disk keeps of a folder, step by step: a power cut leaves synced content only, under
// the names the folder had at its last sync, whatever happened to the files since; a folder
// made meanwhile only once its parent was synced.
TEST(PowerCutDisk, KeepsOnlyWhatWasSynced) {
  using Step = std::function<void(PowerCutDisk&, const std::string&)>;
  auto write = [](PowerCutDisk& d, const std::string& path, const std::string& text, bool sync) {
    int fd = d.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(d.pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
    if (sync) {
      ASSERT_EQ(d.fdatasync(fd), 0);
    }
    ASSERT_EQ(d.close(fd), 0);
  };
  auto syncDir = [](PowerCutDisk& d, const std::string& dir) { ASSERT_EQ(d.syncFolder(dir), 0); };
  auto makeDir = [](PowerCutDisk& d, const std::string& dir) { ASSERT_EQ(d.mkdir(dir, 0700), 0); };
  struct Case {
    const char* name;
    Step steps;
    Files want;
    bool made = false;  // the folder is made by the steps
    bool lost = false;  // no folder is left at all
  } cases[] = {
      {"a file synced, its folder not", [&](auto& d, auto& dir) { write(d, dir + "/a", "A", true); }, {}},
      {"a file not synced, its folder synced",
       [&](auto& d, auto& dir) {
         write(d, dir + "/a", "A", false);
         syncDir(d, dir);
       },
       {{"a", ""}}},
      {"changes after the sync",
       [&](auto& d, auto& dir) {
         write(d, dir + "/a", "synced", true);
         syncDir(d, dir);
         int fd = d.open(dir + "/a", O_RDWR, 0);
         ASSERT_EQ(d.pwrite(fd, "LATE", 4, 0), 4);
         ASSERT_EQ(d.ftruncate(fd, 2), 0);
         d.close(fd);
       },
       {{"a", "synced"}}},
      {"a rename made durable keeps the synced content",
       [&](auto& d, auto& dir) {
         write(d, dir + "/a", "synced", true);
         syncDir(d, dir);
         write(d, dir + "/a", "not synced", false);
         ASSERT_EQ(d.rename(dir + "/a", dir + "/b"), 0);
         syncDir(d, dir);
       },
       {{"b", "synced"}}},
      {"a rename over a file, not made durable",
       [&](auto& d, auto& dir) {
         write(d, dir + "/a", "old", true);
         write(d, dir + "/a.tmp", "new", true);
         syncDir(d, dir);
         ASSERT_EQ(d.rename(dir + "/a.tmp", dir + "/a"), 0);
       },
       {{"a", "old"}, {"a.tmp", "new"}}},
      {"a removal not made durable",
       [&](auto& d, auto& dir) {
         write(d, dir + "/a", "kept", true);
         syncDir(d, dir);
         ASSERT_EQ(d.unlink(dir + "/a"), 0);
       },
       {{"a", "kept"}}},
      {"a removed file synced through its descriptor",
       [&](auto& d, auto& dir) {
         write(d, dir + "/a", "first", true);
         syncDir(d, dir);
         int fd = d.open(dir + "/a", O_WRONLY, 0);
         ASSERT_EQ(d.unlink(dir + "/a"), 0);
         ASSERT_EQ(d.pwrite(fd, "after", 5, 0), 5);
         ASSERT_EQ(d.fsync(fd), 0);
         d.close(fd);
       },
       {{"a", "after"}}},
      {"a failed call changes nothing",
       [&](auto& d, auto& dir) {
         write(d, dir + "/a", "kept", true);
         syncDir(d, dir);
         d.fail(PowerCutDisk::Op::Write, "a", ENOSPC);
         d.fail(PowerCutDisk::Op::SyncFolder, "", EIO);
         int fd = d.open(dir + "/a", O_WRONLY, 0);
         errno = 0;
         EXPECT_EQ(d.pwrite(fd, "lost", 4, 0), -1);
         EXPECT_EQ(errno, ENOSPC);
         d.close(fd);
         ASSERT_EQ(d.unlink(dir + "/a"), 0);
         EXPECT_EQ(d.syncFolder(dir), -1);
         EXPECT_EQ(errno, EIO);
         d.heal();
         EXPECT_FALSE(fs::exists(dir + "/a"));  // really gone: only the cut has it back
       },
       {{"a", "kept"}}},
      {"a folder made, its parent not synced",
       [&](auto& d, auto& dir) {
         makeDir(d, dir);
         write(d, dir + "/a", "A", true);
         syncDir(d, dir);
       },
       {}, true, true},
      {"a folder made, its parent synced",
       [&](auto& d, auto& dir) {
         makeDir(d, dir);
         syncDir(d, fs::path(dir).parent_path());
         write(d, dir + "/a", "A", true);
         syncDir(d, dir);
       },
       {{"a", "A"}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = tempDir("bl-pdisk");
    std::string dir = c.made ? root + "/made" : root;
    std::string left = root + ".cut";
    {
      PowerCutDisk d(dir);
      c.steps(d, dir);
      d.cut(left);
    }
    EXPECT_EQ(fs::exists(left), !c.lost);
    Files got;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(left, ec)) got[e.path().filename()] = slurp(e.path());
    EXPECT_EQ(got, c.want);
    fs::remove_all(root);
    fs::remove_all(left);
  }
}

class PowerCut : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setOperationTimeout(std::chrono::seconds(3));
    auto s = testbed::Smbd::start(kOpts);
    ASSERT_TRUE(s) << s.error().text();
    smbd_ = s->release();
  }
  static void TearDownTestSuite() { delete smbd_; }

  void SetUp() override {
    ASSERT_TRUE(smbd_->restart());
    server_ = smbd_->sharePath("files");
    root_ = tempDir("bl-pcut");
    fresh();
  }
  void TearDown() override {
    fl_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
    for (auto& e : fs::directory_iterator(server_, ec)) fs::remove_all(e.path(), ec);
  }
  // A folder under the test's own that does not exist yet.
  std::string newFolder(const char* name) { return root_ + "/" + name + std::to_string(++folders_); }
  // An empty share, and a new layer with its cache folder on a new PowerCutDisk (the next
  // case of a table). The layer makes the folder, as on a first mount.
  void fresh() {
    fl_.reset();
    std::error_code ec;
    for (auto& e : fs::directory_iterator(server_, ec)) fs::remove_all(e.path(), ec);
    dir_ = newFolder("cache");
    disk_ = std::make_shared<PowerCutDisk>(dir_);
    fl_ = layerOn(dir_, disk_);
  }

  std::unique_ptr<FileLayer> layerOn(const std::string& dir, std::shared_ptr<Disk> disk) {
    auto& a = smbd_->options().accounts.front();
    FileLayerOptions o;
    o.cacheDir = dir;
    o.retryFirst = std::chrono::milliseconds(50);
    o.retryMax = std::chrono::milliseconds(200);
    o.disk = std::move(disk);
    o.fillAhead = fillAhead_;
    // A connection of its own: one kept from before a restart of the server fails once.
    return std::make_unique<FileLayer>(std::make_shared<Smb>(Account{"127.0.0.1", smbd_->port(), a.user, a.password}),
                                       "files", o);
  }

  // Writes a file on the server side (and the folders it is in), owned by the share's account
  // as smbd would make it.
  void serverWrite(const std::string& name, const std::string& content) {
    std::string path = server_ + "/" + name;
    std::string owner = "'" + smbd_->options().accounts.front().user + ":' ";
    if (auto slash = name.find('/'); slash != std::string::npos) {
      fs::create_directories(fs::path(path).parent_path());
      std::string cmd = "chown -R " + owner + "'" + server_ + "/" + name.substr(0, slash) + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::ofstream(path, std::ios::binary) << content;
    std::string cmd = "chown " + owner + "'" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Every file of the share, by its path in it.
  Files shareFiles() {
    Files out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(server_, ec))
      if (e.is_regular_file()) out[fs::relative(e.path(), server_).string()] = slurp(e.path());
    return out;
  }
  // A folder's files (name -> content), its lock file left out.
  static Files folderFiles(const std::string& dir) {
    Files out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
      if (e.is_regular_file() && e.path().filename() != "lock") out[e.path().filename()] = slurp(e.path());
    return out;
  }
  static bool isNote(const fs::path& p) { return p.filename().string().starts_with("move-"); }
  // A rename's note written once the NAS's numbers were asked, just before the NAS is asked to
  // rename: only the NAS can tell whether it did.
  static bool isAskedNote(const fs::path& p) {
    if (!isNote(p) || p.extension() == ".tmp") return false;
    auto j = core::Json::parse(slurp(p), nullptr, false);
    return j.is_object() && !j.contains("asking");
  }
  // Takes `keys` out of each record (`ext` ".rec") or rename note (`ext` "") in `dir`, as an
  // earlier version would have written them.
  static void dropFromEach(const std::string& dir, const std::string& ext, const std::vector<std::string>& keys) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
      if (ext.empty() ? !isNote(e.path()) || e.path().extension() == ".tmp" : e.path().extension() != ext) continue;
      auto j = core::Json::parse(slurp(e.path()));
      for (auto& k : keys) j.erase(k);
      std::ofstream(e.path(), std::ios::trunc) << j.dump();
    }
  }
  // The share's files with the date of any conflicted copy's name left out.
  Files shareFilesUndated() {
    Files out;
    for (auto& [name, text] : shareFiles()) {
      std::string n = name;
      if (auto at = n.find(" (conflicted copy "); at != std::string::npos) n.erase(at + 17, n.find(')', at) - at - 17);
      out[n] = text;
    }
    return out;
  }
  // The server's files whose names start with `stem` (conflicted copies included).
  Files serverFiles(const std::string& stem) {
    Files out;
    for (auto& e : fs::directory_iterator(server_)) {
      std::string n = e.path().filename();
      if (n.starts_with(stem)) out[n] = slurp(e.path());
    }
    return out;
  }

  // The power goes: what the cache folder's disk kept is all that is left of this computer's
  // state (the NAS goes down with it, so that nothing more of the layer reaches it). Then the
  // next mount: the NAS is back, and a new layer on what the cut left sends what it finds.
  void cutAndRemount() {
    std::string left = newFolder("left");
    disk_->cut(left);
    smbd_->kill();
    fl_.reset();
    ASSERT_TRUE(smbd_->restart());
    auto next = layerOn(left, nullptr);
    EXPECT_TRUE(waitFor([&] { return next->pendingUploads() == 0; }, std::chrono::seconds(30)))
        << "the next layer never sent what it adopted";
  }

  // Power cuts at every step: run n sets up a fresh layer (`setup`), arms a cut just before
  // the layer's n-th call on its cache folder from then on (the NAS stops at that moment, so
  // that nothing after it reaches the NAS either) and runs `scenario`, which goes on as far as
  // it can; then the NAS is back, a new layer on what the cut left sends what it finds, and
  // `check` looks at the NAS. Ends with the first run whose scenario is over before its cut.
  void drill(const std::function<void()>& setup, const std::function<void()>& scenario,
             const std::function<void()>& check) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("a power cut before step " + std::to_string(n));
      ASSERT_LT(n, 100) << "the scenario never ends";
      fresh();
      setup();
      if (HasFatalFailure()) return;
      std::string left = newFolder("left");
      disk_->cutBefore(n, left, [&] {
        smbd_->kill();
        if (killed_) {  // instead of what the power cut left: the folder as it is now
          left += "-killed";
          fs::copy(dir_, left, fs::copy_options::recursive);
        }
      });
      scenario();
      if (!disk_->cutDone()) {
        EXPECT_GT(n, 1) << "the scenario made no call on the cache folder";
        return;
      }
      fl_.reset();
      if (editLeft_) editLeft_(left);
      if (awayFirst_) {
        // The NAS is still away: the layer sends nothing, and does not start while a rename
        // cut short cannot be settled (the cache folder as it found it).
        bool noted = false;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(left, ec)) noted = noted || isAskedNote(e.path());
        Files was = folderFiles(left);
        if (noted) {
          EXPECT_THROW(layerOn(left, nullptr), FileLayerUnavailable);
          EXPECT_EQ(folderFiles(left), was) << "a layer that did not start changed the cache folder";
        } else {
          layerOn(left, nullptr).reset();
        }
      }
      ASSERT_TRUE(smbd_->restart());
      {
        auto next = layerOn(left, nullptr);
        EXPECT_TRUE(waitFor([&] { return next->pendingUploads() == 0; }, std::chrono::seconds(30)))
            << "the next layer never sent what it adopted";
      }
      check();
      if (HasFailure()) return;
    }
  }

  static testbed::Smbd* smbd_;
  std::string server_;
  std::string dir_;
  std::shared_ptr<PowerCutDisk> disk_;
  std::unique_ptr<FileLayer> fl_;
  bool fillAhead_ = true;  // the layers' background fetch of what a copy lacks
  bool awayFirst_ = false;  // drill: the first layer after a cut starts with the NAS away
  // drill: the process is killed instead (kill -9: every call made so far stays made, synced
  // or not).
  bool killed_ = false;
  // drill: run on what the cut left before the next layer starts on it
  std::function<void(const std::string&)> editLeft_;
  std::string root_;  // the cache folders and what power cuts left of them
  int folders_ = 0;
};
testbed::Smbd* PowerCut::smbd_ = nullptr;

// Bytes the application was told are kept (by close, or by fsync) reach the NAS after a power
// cut, whole: the NAS holds them, or (for changes made after an fsync, which were not called
// kept) them with those later changes; never what the file held before.
TEST_F(PowerCut, AcknowledgedBytesReachTheNas) {
  struct Case {
    const char* name;
    bool existed;  // the NAS held the file before (else it is created)
    bool byFsync;  // told kept by fsync, then changed again (else by close)
  } cases[] = {
      {"changed-closed.txt", true, false},
      {"created-closed.txt", false, false},
      {"changed-synced.txt", true, true},
      {"created-synced.txt", false, true},
  };
  const std::string before = "what the NAS held before\n";
  const std::string kept = "the content called kept, longer than before\n";
  const std::string later = "LATER";  // written over the start after the fsync
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/") + c.name;
    if (c.existed) serverWrite(c.name, before);
    auto h = c.existed ? fl_->open(path, O_RDWR) : fl_->create(path, O_RDWR | O_CREAT);
    ASSERT_TRUE(h) << h.error().text;
    ASSERT_TRUE(fl_->write(*h, 0, bytes(kept)));
    if (c.byFsync) {
      auto st = fl_->fsync(*h);
      ASSERT_TRUE(st) << st.error().text;
      ASSERT_TRUE(fl_->write(*h, 0, bytes(later)));
    } else {
      smbd_->kill();  // nothing reaches the NAS before the cut: the copy has to carry it
      auto st = fl_->flush(*h);
      ASSERT_TRUE(st) << st.error().text;
      ASSERT_TRUE(fl_->release(*h));
    }
    cutAndRemount();
    std::string got = slurp(server_ + path);
    std::string withLater = later + kept.substr(later.size());
    if (c.byFsync) {
      EXPECT_TRUE(got == kept || got == withLater) << "the NAS holds \"" << got << "\"";
    } else {
      EXPECT_EQ(got, kept);
    }
    EXPECT_EQ(serverFiles(c.name).size(), 1u) << "a conflicted copy beside the file";
    fresh();
  }
}

// A changed file (its change called kept by close) is then deleted, deleted while open
// (renamed to the hidden name that stands for that, as the drive does), or renamed (over
// another changed file too): after a power cut the NAS holds what these calls said, not what
// the records said before.
TEST_F(PowerCut, DeletionsAndRenamesOfChangedFilesHoldAfterACut) {
  const std::string hidden = ".fuse_hidden00000000a000000b1";
  struct Case {
    const char* name;
    bool changed;  // changed (and closed) before: it has a record
    std::function<SmbStatus(FileLayer&)> op;
    Files want;  // the server's files named "cut-*" or ".fuse_hidden*" afterwards
    bool replaces = false;  // "cut-moved.txt" is there before, changed (and closed) too
  } cases[] = {
      {"deleted", true, [](FileLayer& fl) { return fl.unlink("/cut-file.txt"); }, {}},
      {"deleted while open", true,
       [&](FileLayer& fl) { return fl.rename("/cut-file.txt", "/" + hidden, false); }, {}},
      {"unchanged, deleted while open", false,
       [&](FileLayer& fl) { return fl.rename("/cut-file.txt", "/" + hidden, false); }, {}},
      {"renamed", true, [](FileLayer& fl) { return fl.rename("/cut-file.txt", "/cut-moved.txt", false); },
       {{"cut-moved.txt", "changed, and closed\n"}}},
      {"renamed over a changed file", true,
       [](FileLayer& fl) { return fl.rename("/cut-file.txt", "/cut-moved.txt", false); },
       {{"cut-moved.txt", "changed, and closed\n"}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    serverWrite("cut-file.txt", "as the NAS had it\n");
    if (c.replaces) {
      serverWrite("cut-moved.txt", "the replaced file as the NAS had it\n");
      auto r = fl_->open("/cut-moved.txt", O_RDWR);
      ASSERT_TRUE(r) << r.error().text;
      ASSERT_TRUE(fl_->write(*r, 0, bytes("the replaced file's change\n")));
      ASSERT_TRUE(fl_->flush(*r));
    }
    auto h = fl_->open("/cut-file.txt", c.changed ? O_RDWR : O_RDONLY);
    ASSERT_TRUE(h) << h.error().text;
    if (c.changed) {
      ASSERT_TRUE(fl_->write(*h, 0, bytes("changed, and closed\n")));
      auto st = fl_->flush(*h);
      ASSERT_TRUE(st) << st.error().text;
    }
    // The handle stays open: nothing is sent before the cut.
    auto st = c.op(*fl_);
    ASSERT_TRUE(st) << st.error().text;
    cutAndRemount();
    Files got = serverFiles("cut-");
    got.merge(serverFiles(".fuse_hidden"));
    EXPECT_EQ(got, c.want);
    fresh();
  }
}

// A change whose record cannot be made durable (each step of writing it failing in turn)
// fails with the system's reason, and nothing of it reaches the NAS: neither from this layer
// nor from the next one after a power cut. A close whose data cannot be made durable fails
// too, and the change still reaches the NAS.
TEST_F(PowerCut, AChangeThatCannotBeMadeDurableFails) {
  using Op = PowerCutDisk::Op;
  struct Case {
    const char* name;
    Op op;
    const char* suffix;
    int err;
    bool atClose;  // fails at close (a created file: nothing fetched to sync first)
  } cases[] = {
      {"making the record", Op::Open, ".rec.tmp", ENOSPC, false},
      {"writing the record", Op::Write, ".rec.tmp", ENOSPC, false},
      {"syncing the record", Op::Sync, ".rec.tmp", EIO, false},
      {"putting the record in place", Op::Rename, ".rec.tmp", EIO, false},
      {"syncing the folder", Op::SyncFolder, "", EIO, false},
      {"syncing the fetched content", Op::DataSync, "", EIO, false},
      {"syncing the copy at close", Op::DataSync, "", EIO, true},
  };
  const std::string before = "kept on the NAS\n";
  const std::string change = "a change that was refused\n";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/refused.txt";
    if (!c.atClose) serverWrite("refused.txt", before);
    auto h = c.atClose ? fl_->create(path, O_RDWR | O_CREAT) : fl_->open(path, O_RDWR);
    ASSERT_TRUE(h) << h.error().text;
    disk_->fail(c.op, c.suffix, c.err);
    auto w = fl_->write(*h, 0, bytes(change));
    if (c.atClose) {
      ASSERT_TRUE(w) << w.error().text;
      auto st = fl_->flush(*h);
      ASSERT_FALSE(st) << "the change was called kept";
      EXPECT_EQ(st.error().err, c.err) << st.error().text;
      disk_->heal();
      ASSERT_TRUE(fl_->release(*h));
      EXPECT_TRUE(waitFor([&] { return slurp(server_ + path) == change; }, std::chrono::seconds(15)))
          << "the change was lost";
    } else {
      ASSERT_FALSE(w) << "the change was made though it could not be made durable";
      EXPECT_EQ(w.error().err, c.err) << w.error().text;
      disk_->heal();
      ASSERT_TRUE(fl_->flush(*h));
      ASSERT_TRUE(fl_->release(*h));
      EXPECT_TRUE(waitFor([&] { return fl_->pendingUploads() == 0; }, std::chrono::seconds(15)));
      EXPECT_EQ(slurp(server_ + path), before);
      cutAndRemount();
      EXPECT_EQ(serverFiles("refused"), (Files{{"refused.txt", before}}));
    }
    fresh();
  }
}

// A power cut at each step of changing a file, closing it and sending it: the NAS holds the
// old content or the new one, whole (no temporary file left beside it), and the new one once
// close had returned before the cut.
TEST_F(PowerCut, ACutAtAnyStepOfWritingClosingAndSendingKeepsTheNasWhole) {
  const std::string before = "the NAS's content before\n";
  const std::string after = "the new content, called kept at close\n";
  bool acknowledged = false;
  drill([&] { serverWrite("drill.txt", before); },
        [&] {
          acknowledged = false;
          auto h = fl_->open("/drill.txt", O_RDWR);
          if (!h) return;
          if (fl_->write(*h, 0, bytes(after))) acknowledged = fl_->flush(*h) && !disk_->cutDone();
          (void)fl_->release(*h);
          // Sent, or the power went (then nothing more is sent).
          (void)waitFor([&] { return fl_->pendingUploads() == 0 || disk_->cutDone(); }, std::chrono::seconds(30));
        },
        [&] {
          Files got = serverFiles("drill");
          if (acknowledged) {
            EXPECT_EQ(got, (Files{{"drill.txt", after}}));
          } else {
            EXPECT_TRUE(got == (Files{{"drill.txt", after}}) || got == (Files{{"drill.txt", before}}))
                << ::testing::PrintToString(got);
          }
          EXPECT_EQ(serverFiles(".brackenlow-"), Files{}) << "a temporary file was left";
        });
}

// A power cut at each step of a rename that moves changed files (called kept by close, their
// handles still open, so nothing is sent before the cut): after the next mount the NAS shows
// the rename either done or not done, with every change called kept, whole, exactly once, and
// nothing else (no temporary file, no conflicted copy). Never the replaced file's old content
// with the moving file still under its old name. With "away": the first mount after the cut
// finds the NAS away (it must leave the rename as it finds it), and only the one after it
// reaches the NAS. With "killed": the process is killed instead of the power going. With "no
// base": the changed copies' records name no base (a copy changed again after it was sent, or
// a record of an earlier version), so only the files' numbers tell the outcome. With "old
// note": the note names no numbers either (a note of an earlier version); when the outcome
// cannot be told, the replaced file's change goes beside the new name as a conflicted copy.
TEST_F(PowerCut, ACutAtAnyStepOfARenameOfChangedFilesLeavesItDoneOrNotDone) {
  const std::string moved = "the moving file's change\n", replacedChange = "the replaced file's change\n";
  struct Case {
    const char* name;
    Files before;   // the share's files before (path -> content)
    Files changes;  // files changed and closed before the rename (path -> new content)
    const char* from;
    const char* to;
    Files done, notDone;  // the share's files after the next mount, either way
    bool away = false;
    bool killed = false;  // killed (kill -9) instead of a power cut
    bool noBase = false;
    bool oldNote = false;
    std::vector<Files> unclear;  // further outcomes (conflicted copies' names undated)
  } cases[] = {
      {"a file over a changed file, the NAS away at the first mount",
       {{"cut-from.txt", "the moving file before\n"}, {"cut-to.txt", "the replaced file before\n"}},
       {{"cut-from.txt", moved}, {"cut-to.txt", replacedChange}},
       "/cut-from.txt", "/cut-to.txt",
       {{"cut-to.txt", moved}},
       {{"cut-from.txt", moved}, {"cut-to.txt", replacedChange}}, true},
      {"a file over a changed file, the process killed",
       {{"cut-from.txt", "the moving file before\n"}, {"cut-to.txt", "the replaced file before\n"}},
       {{"cut-from.txt", moved}, {"cut-to.txt", replacedChange}},
       "/cut-from.txt", "/cut-to.txt",
       {{"cut-to.txt", moved}},
       {{"cut-from.txt", moved}, {"cut-to.txt", replacedChange}}, false, true},
      {"a file with no copy over a changed file with no base, the process killed",
       {{"cut-from.txt", moved}, {"cut-to.txt", "the replaced file before\n"}},
       {{"cut-to.txt", replacedChange}},
       "/cut-from.txt", "/cut-to.txt",
       {{"cut-to.txt", moved}},
       {{"cut-from.txt", moved}, {"cut-to.txt", replacedChange}}, false, true, true},
      {"a file with no copy over a changed file with no base, an old note, the process killed",
       {{"cut-from.txt", moved}, {"cut-to.txt", "the replaced file before\n"}},
       {{"cut-to.txt", replacedChange}},
       "/cut-from.txt", "/cut-to.txt",
       {{"cut-to.txt", moved}},
       {{"cut-from.txt", moved}, {"cut-to.txt", replacedChange}}, false, true, true, true,
       {{{"cut-to.txt", moved}, {"cut-to (conflicted copy).txt", replacedChange}},
        {{"cut-from.txt", moved},
         {"cut-to.txt", "the replaced file before\n"},
         {"cut-to (conflicted copy).txt", replacedChange}}}},
      {"a folder of changed files",
       {{"cut-d/a.txt", "a before\n"}, {"cut-d/b.txt", "b before\n"}},
       {{"cut-d/a.txt", "a's change\n"}, {"cut-d/b.txt", "b's change, longer\n"}},
       "/cut-d", "/cut-e",
       {{"cut-e/a.txt", "a's change\n"}, {"cut-e/b.txt", "b's change, longer\n"}},
       {{"cut-d/a.txt", "a's change\n"}, {"cut-d/b.txt", "b's change, longer\n"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    awayFirst_ = c.away;
    killed_ = c.killed;
    if (c.oldNote) editLeft_ = [&](const std::string& left) { dropFromEach(left, "", {"fromId", "toId", "toAbsent", "asking"}); };
    drill(
        [&] {
          for (auto& [path, text] : c.before) serverWrite(path, text);
          for (auto& [path, text] : c.changes) {
            auto h = fl_->open("/" + path, O_RDWR);
            ASSERT_TRUE(h) << h.error().text;
            ASSERT_TRUE(fl_->write(*h, 0, bytes(text)));
            auto st = fl_->flush(*h);
            ASSERT_TRUE(st) << st.error().text;
          }
          if (c.noBase) dropFromEach(dir_, ".rec", {"base"});
        },
        [&] { (void)fl_->rename(c.from, c.to, false); },
        [&] {
          Files got = shareFilesUndated();
          bool fine = got == c.done || got == c.notDone;
          for (auto& u : c.unclear) fine = fine || got == u;
          EXPECT_TRUE(fine) << "the NAS holds " << ::testing::PrintToString(got);
        });
    editLeft_ = nullptr;
    if (HasFailure()) break;
  }
  awayFirst_ = killed_ = false;
}

// A power cut at each step of cutting a file shorter, making it longer again and writing into
// the zeros, then closing and sending it, while its copy lacks all of the NAS's content (its
// record lists the whole file as missing at the first change). The NAS then holds a state the
// application made, never the old bytes fetched back into the zeros past the cut: the
// truncation is on disk, with a record that says so, before it returns.
TEST_F(PowerCut, ACutAfterATruncationNeverBringsBackWhatItCut) {
  fillAhead_ = false;  // what the copy lacks stays missing until it is sent
  std::string before(512 << 10, '\0');
  for (size_t i = 0; i < before.size(); ++i) before[i] = char('a' + (i / 4093) % 26);
  const uint64_t cutAt = 384 << 10, longer = 640 << 10, lastAt = 600 << 10;
  const std::string cut = before.substr(0, cutAt);
  std::string extended = cut, last;
  extended.resize(longer, '\0');
  last = extended;
  last.replace(lastAt, 4, "LAST");
  bool acknowledged = false;
  uint64_t h = 0;
  drill(
      [&] {
        serverWrite("trunc.bin", before);
        auto o = fl_->open("/trunc.bin", O_RDWR);  // bigger than a file fetched whole at open
        ASSERT_TRUE(o) << o.error().text;
        h = *o;
      },
      [&] {
        acknowledged = false;
        if (fl_->truncate("/trunc.bin", cutAt) && fl_->truncate("/trunc.bin", longer) &&
            fl_->write(h, lastAt, bytes("LAST")))
          acknowledged = fl_->flush(h) && !disk_->cutDone();
        (void)fl_->release(h);
        (void)waitFor([&] { return fl_->pendingUploads() == 0 || disk_->cutDone(); }, std::chrono::seconds(30));
      },
      [&] {
        Files got = serverFiles("trunc");
        ASSERT_EQ(got.size(), 1u) << "a conflicted copy beside the file";
        const std::string& nas = got["trunc.bin"];
        if (acknowledged) {
          EXPECT_TRUE(nas == last) << "the NAS holds " << nas.size() << " bytes, not what close kept";
        } else {
          EXPECT_TRUE(nas == before || nas == cut || nas == extended || nas == last)
              << "the NAS holds " << nas.size() << " bytes of a state the application never made";
        }
        EXPECT_EQ(serverFiles(".brackenlow-"), Files{}) << "a temporary file was left";
      });
}

// An editor's save: "doc.tmp" written and renamed over the changed "doc". The cache folder's
// syncs fail from each step of the rename on, so that some runs end with the rename done and
// called done while its note stays. Once syncs work again the layer removes that note itself;
// and a note kept by a crash meanwhile is settled as done even though the next save has made
// "doc.tmp" again: the saved content stays at "doc".
TEST_F(PowerCut, ANoteLeftBehindByARenameThatWasDoneNeverUndoesIt) {
  bool reached = false;
  for (int n = 1; n <= 40 && !reached; ++n) {
    SCOPED_TRACE("the folder syncs fail from step " + std::to_string(n));
    fresh();
    serverWrite("doc", "doc before\n");
    auto h1 = fl_->open("/doc", O_RDWR);
    ASSERT_TRUE(h1) << h1.error().text;
    ASSERT_TRUE(fl_->write(*h1, 0, bytes("doc edited\n")));
    ASSERT_TRUE(fl_->flush(*h1));
    auto h2 = fl_->create("/doc.tmp", O_RDWR | O_CREAT);
    ASSERT_TRUE(h2) << h2.error().text;
    ASSERT_TRUE(fl_->write(*h2, 0, bytes("save one\n")));
    ASSERT_TRUE(fl_->flush(*h2));
    disk_->cutBefore(n, newFolder("scratch"), [&] { disk_->fail(PowerCutDisk::Op::SyncFolder, "", EIO); });
    auto st = fl_->rename("/doc.tmp", "/doc", false);
    auto noted = [](const std::string& dir) {
      std::error_code ec;
      for (auto& e : fs::directory_iterator(dir, ec))
        if (isNote(e.path())) return true;
      return false;
    };
    if (!st || !noted(dir_)) {
      disk_->heal();
      continue;
    }
    reached = true;
    // Killed now (the syncs still fail: the note is there), and the server stops with it.
    std::string left = newFolder("left-killed");
    fs::copy(dir_, left, fs::copy_options::recursive);
    smbd_->kill();
    disk_->heal();
    EXPECT_TRUE(waitFor([&] { return !noted(dir_); }, std::chrono::seconds(30)))
        << "the note of a rename that was done stayed after the cache folder synced again";
    fl_.reset();
    ASSERT_TRUE(smbd_->restart());
    serverWrite("doc.tmp", "save two\n");  // the next save, from the NAS's side
    {
      auto next = layerOn(left, nullptr);
      EXPECT_TRUE(waitFor([&] { return next->pendingUploads() == 0; }, std::chrono::seconds(30)));
    }
    EXPECT_EQ(shareFiles(), (Files{{"doc", "save one\n"}, {"doc.tmp", "save two\n"}}));
  }
  EXPECT_TRUE(reached) << "no step left a note behind a rename that was done";
}

// A rename over a changed file of a file the layer holds no copy of, whose answer is lost: at
// each step of the rename from the point its note is on disk, ready for the NAS to rename
// (isAskedNote), the NAS renames (the test moves
// the file on the server's disk) and the connection drops (the server restarts), so that the
// layer's call fails or finds the old name gone. The renamed file's content is that file's
// only copy: it must stay on the NAS, never overwritten by the replaced file's copy.
TEST_F(PowerCut, ARenameWhoseAnswerIsLostNeverSendsTheReplacedCopyOverTheRenamedFile) {
  const std::string only = "the renamed file, nowhere else\n";
  int lost = 0;
  for (int n = 1; n <= 60; ++n) {
    SCOPED_TRACE("the answer is lost at step " + std::to_string(n));
    fresh();
    serverWrite("l-from.txt", only);
    serverWrite("l-to.txt", "the replaced file before\n");
    auto h = fl_->open("/l-to.txt", O_RDWR);
    ASSERT_TRUE(h) << h.error().text;
    ASSERT_TRUE(fl_->write(*h, 0, bytes("the replaced file's change\n")));
    ASSERT_TRUE(fl_->flush(*h));
    ASSERT_TRUE(fl_->release(*h));
    bool acted = false;
    disk_->cutBefore(n, newFolder("scratch"), [&] {
      bool noted = false;
      std::error_code ec;
      for (auto& e : fs::directory_iterator(dir_, ec)) noted = noted || isAskedNote(e.path());
      if (!noted || !fs::exists(server_ + "/l-from.txt")) return;
      fs::rename(server_ + "/l-from.txt", server_ + "/l-to.txt");
      smbd_->kill();
      acted = bool(smbd_->restart());
    });
    (void)fl_->rename("/l-from.txt", "/l-to.txt", false);
    if (!disk_->cutDone()) break;
    if (!acted) continue;
    ++lost;
    EXPECT_TRUE(waitFor([&] { return fl_->pendingUploads() == 0; }, std::chrono::seconds(30)));
    Files got = shareFiles();
    EXPECT_EQ(got["l-to.txt"], only) << "the NAS holds " << ::testing::PrintToString(got);
    if (HasFailure()) break;
  }
  EXPECT_GT(lost, 0) << "no step lost the answer of the rename";
}

// A big file's copy starts without the NAS's content; the application then writes all of it
// and, before close, renames the file or its folder. The record rewritten for the new name
// calls the copy whole: what was written is on disk before that record is. After a power cut
// the NAS holds the old content or the new one under the new name, never a copy with holes.
TEST_F(PowerCut, ARenameBeforeCloseOfACopyWrittenWholeNeverSendsHoles) {
  fillAhead_ = false;  // nothing fetched: only the writes fill the copy
  const std::string before(1 << 20, 'o'), after(1 << 20, 'n');
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* moved;  // the file's name on the server afterwards
  } cases[] = {
      {"the file renamed", "/whole.bin", "/whole2.bin", "whole2.bin"},
      {"its folder renamed", "/wd", "/we", "we/whole.bin"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fs::create_directories(server_ + "/wd");
    ASSERT_EQ(std::system(("chown -R '" + smbd_->options().accounts.front().user + ":' '" + server_ + "/wd'").c_str()), 0);
    serverWrite("wd/whole.bin", before);
    serverWrite("whole.bin", before);
    auto h = fl_->open(std::string(c.from) == "/wd" ? "/wd/whole.bin" : c.from, O_RDWR);
    ASSERT_TRUE(h) << h.error().text;
    ASSERT_TRUE(fl_->write(*h, 0, bytes(after)));
    auto st = fl_->rename(c.from, c.to, false);
    ASSERT_TRUE(st) << st.error().text;
    cutAndRemount();
    std::string got = slurp(server_ + "/" + c.moved);
    EXPECT_TRUE(got == before || got == after) << "the NAS holds " << got.size() << " bytes of another content";
  }
}

// Times set on a changed file before its close (as cp -p and tar set them) reach the NAS after
// a power cut, as its content does.
TEST_F(PowerCut, TimesSetBeforeCloseReachTheNasAfterACut) {
  serverWrite("timed.txt", "before\n");
  auto h = fl_->open("/timed.txt", O_RDWR);
  ASSERT_TRUE(h) << h.error().text;
  ASSERT_TRUE(fl_->write(*h, 0, bytes("after, called kept\n")));
  struct timespec ts[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  auto t = fl_->utimens("/timed.txt", ts);
  ASSERT_TRUE(t) << t.error().text;
  smbd_->kill();  // nothing reaches the NAS before the cut
  auto st = fl_->flush(*h);
  ASSERT_TRUE(st) << st.error().text;
  ASSERT_TRUE(fl_->release(*h));
  cutAndRemount();
  EXPECT_EQ(slurp(server_ + "/timed.txt"), "after, called kept\n");
  struct stat sb {};
  ASSERT_EQ(::stat((server_ + "/timed.txt").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mtim.tv_sec, 1'000'000'000) << "the time set before close did not reach the NAS";
}

// A big file's copy completed by a reader (not by its sending) is sent; the power goes before
// the cache folder is synced again, so its record is back. The NAS holds this very copy: the
// next layer sends it again over the file, never beside it as a conflicted copy of itself.
TEST_F(PowerCut, ACopyCompletedByAReaderThenSentMakesNoConflictedCopyAfterACut) {
  fillAhead_ = false;  // only the write and the reader fetch
  fresh();
  std::string before(6 << 20, '\0');
  for (size_t i = 0; i < before.size(); ++i) before[i] = char('a' + (i / 4093) % 26);
  serverWrite("read.bin", before);
  auto w = fl_->open("/read.bin", O_RDWR);
  ASSERT_TRUE(w) << w.error().text;
  ASSERT_TRUE(fl_->write(*w, 0, bytes("MINE")));
  auto st = fl_->flush(*w);
  ASSERT_TRUE(st) << st.error().text;
  auto r = fl_->open("/read.bin", O_RDONLY);  // keeps the copy from being sent until it is done
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(fl_->release(*w));
  std::string rest(2 << 20, '\0');
  auto got = fl_->read(*r, 4 << 20, std::span<char>(rest.data(), rest.size()));
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(*got, rest.size());
  ASSERT_TRUE(fl_->release(*r));
  ASSERT_TRUE(waitFor([&] { return fl_->pendingUploads() == 0; }, std::chrono::seconds(30)));
  std::string after = before;
  after.replace(0, 4, "MINE");
  ASSERT_EQ(slurp(server_ + "/read.bin"), after);
  cutAndRemount();
  Files want{{"read.bin", after}};
  EXPECT_TRUE(serverFiles("read") == want) << "the NAS holds " << serverFiles("read").size() << " files";
}

// Changes made to a big file while a rename over it waits for the NAS, which then fails; the
// close calls them kept. After a power cut right after the close the NAS holds them: not the
// NAS's old bytes fetched over what was written, nor the old end brought back past a cut.
TEST_F(PowerCut, ChangesClosedDuringAFailedRenameOverTheirFileAreKept) {
  fillAhead_ = false;  // what the copy lacks stays missing until it is sent
  std::string before(6 << 20, '\0');
  for (size_t i = 0; i < before.size(); ++i) before[i] = char('a' + (i / 4093) % 26);
  const uint64_t at = 5 << 20;
  struct Case {
    const char* name;
    bool earlier;     // a change recorded before the rename (its record lists the missing part)
    uint64_t cutTo;   // 0: "WRITTEN" is written at `at`; else the file is cut to this size
  } cases[] = {
      {"a write into a part not fetched, after a recorded change", true, 0},
      {"the file's first change, into a part not fetched", false, 0},
      {"a cut of a part the record lists as missing", true, 3 << 20},
  };
  // Whether a request waits unread at the frozen server.
  auto waiting = [&] {
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", unsigned(smbd_->port()));
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream f(table);
      std::string line;
      std::getline(f, line);
      while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, peer, state, queues;
        in >> slot >> local >> peer >> state >> queues;
        if (local.ends_with(port) && state == "01" &&
            std::strtoull(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16) > 0)
          return true;
      }
    }
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    serverWrite("over.bin", before);
    serverWrite("saved.bin", "another file\n");
    auto h = fl_->open("/over.bin", O_RDWR);
    ASSERT_TRUE(h) << h.error().text;
    std::string want = before;
    if (c.earlier) {
      ASSERT_TRUE(fl_->write(*h, 0, bytes("FIRST")));  // recorded; the copy lacks [4 MiB, 6 MiB)
      want.replace(0, 5, "FIRST");
    }
    smbd_->freeze();
    std::jthread renamer([&] { (void)fl_->rename("/saved.bin", "/over.bin", false); });
    ASSERT_TRUE(waitFor(waiting, std::chrono::seconds(30))) << "the rename never asked the NAS";
    if (c.cutTo) {
      auto t = fl_->truncate("/over.bin", c.cutTo);
      ASSERT_TRUE(t) << t.error().text;
      want.resize(c.cutTo);
    } else {
      ASSERT_TRUE(fl_->write(*h, at, bytes("WRITTEN")));
      want.replace(at, 7, "WRITTEN");
    }
    auto st = fl_->flush(*h);
    ASSERT_TRUE(st) << st.error().text;
    // The power goes as soon as the close returns, the rename ended or not; it fails (the NAS
    // does not answer).
    std::string left = newFolder("left");
    disk_->cut(left);
    renamer.join();
    smbd_->thaw();
    smbd_->kill();
    fl_.reset();
    ASSERT_TRUE(smbd_->restart());
    auto next = layerOn(left, nullptr);
    ASSERT_TRUE(waitFor([&] { return next->pendingUploads() == 0; }, std::chrono::seconds(30)));
    next.reset();
    std::string got = slurp(server_ + "/over.bin");
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the NAS does not hold what close called kept";
  }
}

}  // namespace
}  // namespace engine
