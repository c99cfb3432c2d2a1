// Plain POSIX access to the settings file (platform/files): the replace
// through links, in directories that refuse new names, in a sticky directory
// of another user, with a fault at any step, under another process's lock; and
// the append that is added whole or not at all.

#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

#include "logic/settings_fixture.h"
#include "platform/files.h"

namespace {

using platform::files::FaultAction;

class FilesTest : public SettingsDirTest {
 protected:
  // The settings file replaced by the defaults as "Spara" writes them.
  static bool Replace() { return platform::files::ReplaceFile("marlivox.cnf", kSavedDefaults); }
};

// ---- Replace -------------------------------------------------------------------------

TEST_F(FilesTest, ReplaceThroughASymbolicLinkReplacesTheTargetAndKeepsTheLink) {
  std::filesystem::create_directory("real");
  WriteBytes("real/settings.cnf", kDefaultFile);
  std::filesystem::create_symlink("real/settings.cnf", "marlivox.cnf");
  EXPECT_TRUE(Replace());
  EXPECT_TRUE(std::filesystem::is_symlink("marlivox.cnf"));
  EXPECT_EQ(std::filesystem::read_symlink("marlivox.cnf"), "real/settings.cnf");
  EXPECT_EQ(ReadBytes("real/settings.cnf"), kSavedDefaults);
  // The new file was made beside the target, and no temporary file is left
  // on either side of the link.
  EXPECT_EQ(Names(), (std::vector<std::string>{"marlivox.cnf", "real"}));
  EXPECT_EQ(Names("real"), std::vector<std::string>{"settings.cnf"});
}

TEST_F(FilesTest, ReplaceKeepsThePermissionBits) {
  for (mode_t mode : {0600, 0640, 0604}) {
    SCOPED_TRACE(mode);
    WriteBytes("marlivox.cnf", kDefaultFile);
    ASSERT_EQ(chmod("marlivox.cnf", mode), 0);
    EXPECT_TRUE(Replace());
    struct stat st {};
    ASSERT_EQ(stat("marlivox.cnf", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(ReadBytes("marlivox.cnf"), kSavedDefaults);
  }
}

// A file its user may write is saved even where the directory lets no new file
// be made: it is then rewritten in place. A file its user may not write is
// not replaced, whatever the directory allows.
TEST_F(FilesTest, ReplaceWritesWhereTheUserCanWriteTheFileOnly) {
  struct Case {
    const char* name;
    mode_t file_mode, dir_mode;
    bool saved;
  } cases[] = {{"read-only file", 0444, 0777, false},
               {"read-only directory", 0646, 0555, true},
               {"both read-only", 0444, 0555, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directory(c.name);
    const std::string path = std::string(c.name) + "/marlivox.cnf";
    const std::string old = kDefaultFile + "MV011    a longer old file\r\n";
    WriteBytes(path, old);
    ASSERT_EQ(chmod(path.c_str(), c.file_mode), 0);
    ASSERT_EQ(chmod(c.name, c.dir_mode), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown(c.name, 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const int status = RunInChild(
        [&] {
          if (chdir(c.name) != 0) return 98;
          return Replace() ? 1 : 0;
        },
        /*as_other_user=*/true);
    EXPECT_EQ(status, c.saved ? 1 : 0);
    EXPECT_EQ(ReadBytes(path), c.saved ? kSavedDefaults : old);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(c.name),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// A shared sticky directory (as /tmp) lets the user make the temporary file
// but not rename it over a file of someone else's that the user may write:
// that file is rewritten in place, and the temporary file removed.
TEST_F(FilesTest, ASettingsFileOfAnotherUserInAStickyDirectoryIsRewrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the file as another user";
  std::filesystem::create_directory("shared");
  ASSERT_EQ(chmod("shared", 01777), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  WriteBytes("shared/marlivox.cnf", kDefaultFile);
  ASSERT_EQ(chmod("shared/marlivox.cnf", 0666), 0);
  const int status = RunInChild(
      [&] {
        if (chdir("shared") != 0) return 98;
        return Replace() ? 1 : 0;
      },
      /*as_other_user=*/true);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ReadBytes("shared/marlivox.cnf"), kSavedDefaults);
  struct stat st {};
  ASSERT_EQ(stat("shared/marlivox.cnf", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("shared"),
                          std::filesystem::directory_iterator()),
            1);
}

// The same fallback when the directory refuses new files (an injected
// refusal): the old file is rewritten in place, cut to the new
// length. With no old file there is nothing to rewrite, and nothing is made.
TEST_F(FilesTest, WhereNoTemporaryFileCanBeMadeTheOldFileIsRewrittenInPlace) {
  WriteBytes("marlivox.cnf", kDefaultFile + "MV011    old\r\n");
  ASSERT_EQ(chmod("marlivox.cnf", 0640), 0);
  struct stat before {}, after {};
  ASSERT_EQ(stat("marlivox.cnf", &before), 0);
  platform::files::InjectFaultForTesting(save_faults::kDirectoryRefuses);
  EXPECT_TRUE(Replace());
  EXPECT_EQ(ReadBytes("marlivox.cnf"), kSavedDefaults);
  ASSERT_EQ(stat("marlivox.cnf", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(Names(), std::vector<std::string>{"marlivox.cnf"});

  ASSERT_EQ(unlink("marlivox.cnf"), 0);
  EXPECT_FALSE(Replace());
  EXPECT_TRUE(Names().empty());
}

// A name of the save's own temporary pattern that no keyer made, planted as
// if a keyer that has ended had left it, is never written through or
// removed, and does not stop a save: a hard link or a symbolic link to
// another file, a directory. (The sweep removes only a regular file of that
// name with no other name.)
TEST_F(FilesTest, ASaveNeverWritesThroughANameItDidNotMake) {
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  static std::string planted;
  planted = "marlivox.cnf.tmp-" + std::to_string(gone) + "-0-0123456789abcdef";
  const std::string victim = "victim's own file\n";
  struct Case {
    const char* name;
    std::function<int()> plant;
  } cases[] = {
      {"hard link", [] { return link("victim", planted.c_str()); }},
      {"symbolic link", [] { return symlink("victim", planted.c_str()); }},
      {"directory", [] { return mkdir(planted.c_str(), 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(planted);
    WriteBytes("victim", victim);
    WriteBytes("marlivox.cnf", kDefaultFile);
    ASSERT_EQ(c.plant(), 0);
    EXPECT_TRUE(Replace());
    EXPECT_EQ(ReadBytes("marlivox.cnf"), kSavedDefaults);
    EXPECT_EQ(ReadBytes("victim"), victim);
    EXPECT_EQ(Names(), (std::vector<std::string>{"marlivox.cnf", planted, "victim"}));
  }
}

// A fault between the steps of the replace: a failing step leaves the old
// file and no temporary file; a kill leaves the old file (or, once renamed,
// the new one) whole, and the next save goes through.
TEST_F(FilesTest, AFaultAtAnyStepOfTheReplaceLeavesOneWholeFile) {
  struct Case {
    const char* name;
    platform::files::Fault fault;
    bool renamed;
  } cases[] = {{"nothing written", save_faults::kNothingWritten, false},
               {"half written", save_faults::kHalfWritten, false},
               {"before the flush", save_faults::kBeforeFlush, false},
               {"before the rename", save_faults::kBeforeRename, false},
               {"after the rename", save_faults::kAfterRename, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old = kDefaultFile + "MV011    old\r\n";

    WriteBytes("marlivox.cnf", old);
    platform::files::InjectFaultForTesting(c.fault);
    EXPECT_EQ(Replace(), c.renamed);
    EXPECT_EQ(ReadBytes("marlivox.cnf"), c.renamed ? kSavedDefaults : old);
    EXPECT_EQ(Names(), std::vector<std::string>{"marlivox.cnf"});

    WriteBytes("marlivox.cnf", old);
    const int status = RunInChild([&] {
      platform::files::Fault kill = c.fault;
      kill.action = FaultAction::kKill;
      platform::files::InjectFaultForTesting(kill);
      Replace();
      return 0;
    });
    EXPECT_EQ(status, -SIGKILL);
    EXPECT_EQ(ReadBytes("marlivox.cnf"), c.renamed ? kSavedDefaults : old);

    // Whatever temporary file the kill left, the next save removes it.
    EXPECT_TRUE(Replace());
    EXPECT_EQ(ReadBytes("marlivox.cnf"), kSavedDefaults);
    EXPECT_EQ(Names(), std::vector<std::string>{"marlivox.cnf"});
  }
}

// Another process holding the file's lock, as another keyer would: the
// replace writes nothing while it does, nothing interleaves, and the next one
// after it lets go goes through.
TEST_F(FilesTest, AnotherProcessHoldingTheFileBlocksAWrite) {
  WriteBytes("marlivox.cnf", kDefaultFile);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open("marlivox.cnf", O_RDWR);
    char c = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(Replace());
  EXPECT_EQ(ReadBytes("marlivox.cnf"), kDefaultFile);
  (void)!write(release[1], "x", 1);
  waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  EXPECT_TRUE(Replace());
  EXPECT_EQ(ReadBytes("marlivox.cnf"), kSavedDefaults);
  EXPECT_EQ(Names(), std::vector<std::string>{"marlivox.cnf"});
}

// ---- Append --------------------------------------------------------------------------

// An append that cannot be written whole (the file may not grow past a size
// limit, as on a full disk) leaves the file as it was, not with part of the
// lines at its end; a missing file is not made at all. One that fits is added
// behind what was there.
TEST_F(FilesTest, AFailedAppendLeavesTheFileAsItWas) {
  const std::string old = "MV099    kept\r\n";
  struct Case {
    const char* name;
    bool exists;
    rlim_t room;  // bytes the file may grow by
    bool appended;
  } cases[] = {
      {"room for all of it", true, kSavedDefaults.size(), true},
      {"room for part of it", true, 40, false},
      {"no room at all", true, 0, false},
      {"a missing file, room for part of it", false, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove("marlivox.cnf");
    if (c.exists) WriteBytes("marlivox.cnf", old);
    const std::size_t before = c.exists ? old.size() : 0;
    const int status = RunInChild([&] {
      // Past the limit a write fails with EFBIG instead of ending the process.
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 98;
      limit.rlim_cur = before + c.room;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 98;
      return platform::files::AppendToFile("marlivox.cnf", kSavedDefaults) ? 1 : 0;
    });
    EXPECT_EQ(status, c.appended ? 1 : 0);
    std::optional<std::string> expected;
    if (c.exists) expected = c.appended ? old + kSavedDefaults : old;
    EXPECT_EQ(ReadBytes("marlivox.cnf"), expected);
    EXPECT_EQ(Names(), c.exists ? std::vector<std::string>{"marlivox.cnf"}
                                : std::vector<std::string>{});
  }
}

}  // namespace
