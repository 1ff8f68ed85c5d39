// The three files saved and loaded at paths the caller names (element file,
// material file, training-data file): a save keeps the target's mode, writes
// through a link, takes a name as long as the system allows, keeps the ACL and
// other attributes of the file it replaces and never opens the new contents to
// others on the way, and a failed save leaves the old file and no temporary
// file, a file that a plain write would refuse is refused and kept; a load
// refuses a FIFO at once.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "materials/material_fixtures.hpp"
#include "regressor/regressor_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace material_fixtures;

std::string read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned mode_of(fs::path const& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

/// The names in `where`, sorted.
std::vector<std::string> names_in(fs::path const& where) {
  std::vector<std::string> out;
  for (auto const& entry : fs::directory_iterator(where)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

/// One kind of file: how to save it, how to load it, and the texts its
/// failures give.
struct file_kind {
  char const* name;
  std::function<void(std::string const&)> save;
  std::function<void(std::string const&)> load;
  /// The text of a save whose target cannot be opened (a folder, a missing folder).
  std::function<std::string(std::string const&)> cannot_save;
  /// The text of a load of a path that is no regular file.
  std::function<std::string(std::string const&)> not_regular;
};

class file_saves : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    register_material_classes();
    kestro::standins::register_learner_standins();
  }
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("kestro_file_saves_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);

    elements = database();
    auto const h = element("Hydrogen", "H", 1);
    h.impl->add_isotope(0, 1.008f, neutron_constant({-3.739, 0}));
    elements.impl->add_element("H", h);
    materials = database();
    materials.impl->add_record(
        crystal("Si", 2.33, {mdb::element_t("Si", 0, 0, 1.0f, 8)}, {{5.43, 5.43, 5.43, 90, 90, 90}}));
    estimator.impl().train(true, false);

    mdb_t loader = database();
    kinds = {
        {"elements", [this](std::string const& p) { elements.impl->save_elements_db(p); },
         [loader](std::string const& p) { loader.impl->load_elements_db(p, ""); },
         [](std::string const& p) { return "Error while saving elements database: cannot open file for writing: " + p; },
         [](std::string const& p) { return "Error while loading elements database: not a regular file: /" + p; }},
        {"materials", [this](std::string const& p) { materials.impl->save_materials_db(p); },
         [loader](std::string const& p) { loader.impl->load_materials_db(p, ""); },
         [](std::string const&) {
           return std::string("Error while saving material database: Failed to write 4 bytes to output stream! Wrote 0");
         },
         [](std::string const& p) { return "Error while loading material database: not a regular file: " + p; }},
        {"training data", [this](std::string const& p) { estimator.impl().save_train_data(p); },
         [this](std::string const& p) { other.impl().load_train_data(p); },
         [](std::string const&) { return std::string("Failed to write 4 bytes to output stream! Wrote 0"); },
         [](std::string const& p) { return "cannot open training-data file '" + p + "': not a regular file"; }},
    };
  }
  void TearDown() override { fs::remove_all(folder); }

  /// The element loader joins "" and "/" before the path: hand it the path without its leading slash.
  static std::string for_load(file_kind const& kind, fs::path const& path) {
    std::string const p = path.string();
    return std::string(kind.name) == "elements" ? p.substr(1) : p;
  }

  fs::path folder;
  mdb_t elements, materials;
  regressor_fixtures::setup estimator{{3}, 5, 2};
  regressor_fixtures::setup other{{3}, 5, 2};
  std::vector<file_kind> kinds;
};

TEST_F(file_saves, keep_the_mode_of_an_existing_file_and_give_a_new_one_the_umask) {
  for (auto const& kind : kinds) {
    fs::path const path = folder / "kept.bin";
    for (unsigned mode : {0644u, 0604u, 0600u}) {
      std::ofstream(path) << "old";
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      kind.save(path.string());
      EXPECT_EQ(mode_of(path), mode) << kind.name;
      EXPECT_NE(read_file(path), "old") << kind.name;
    }
    fs::remove(path);
    mode_t const old_mask = ::umask(027);
    kind.save(path.string());
    ::umask(old_mask);
    EXPECT_EQ(mode_of(path), 0640u) << kind.name << ": 0666 less the umask, as a plain open gives";
    kind.load(for_load(kind, path));
    fs::remove(path);
  }
}

TEST_F(file_saves, write_through_a_link_into_its_target_and_keep_the_link) {
  fs::create_directories(folder / "real");
  for (auto const& kind : kinds) {
    fs::path const target = folder / "real" / "file.bin";
    fs::path const link = folder / "link.bin";
    fs::path const chain = folder / "chain.bin";
    std::ofstream(target) << "stale";
    fs::create_symlink("real/file.bin", link);  // relative to the link's folder
    fs::create_symlink(link, chain);            // a link to a link
    kind.save(chain.string());
    EXPECT_TRUE(fs::is_symlink(link)) << kind.name;
    EXPECT_TRUE(fs::is_symlink(chain)) << kind.name;
    EXPECT_EQ(fs::read_symlink(link), "real/file.bin") << kind.name;
    std::string const through_link = read_file(target);
    EXPECT_NE(through_link, "stale") << kind.name;
    kind.save((folder / "direct.bin").string());
    EXPECT_EQ(through_link, read_file(folder / "direct.bin")) << kind.name << ": the target holds the whole file";
    EXPECT_EQ(names_in(folder / "real"), std::vector<std::string>{"file.bin"}) << kind.name;

    // A link whose target does not exist yet: the save creates the target.
    fs::remove(target);
    kind.save(link.string());
    EXPECT_TRUE(fs::is_symlink(link)) << kind.name;
    EXPECT_EQ(read_file(target), through_link) << kind.name;
    for (auto const& p : {target, link, chain, folder / "direct.bin"}) fs::remove(p);
  }
}

TEST_F(file_saves, take_a_name_of_250_bytes) {
  for (auto const& kind : kinds) {
    fs::path const path = folder / std::string(250, 'n');
    kind.save(path.string());
    EXPECT_TRUE(fs::is_regular_file(path)) << kind.name;
    EXPECT_EQ(error_of([&] { kind.load(for_load(kind, path)); }), "") << kind.name;
    EXPECT_EQ(names_in(folder), std::vector<std::string>{std::string(250, 'n')}) << kind.name;
    fs::remove(path);
  }
}

/// One file opened in a watched folder: its name and its mode when it was opened.
struct opened_file {
  std::string name;
  unsigned mode;
};

/// Runs `run` while every open of a file in `where` waits until this process
/// has seen the file (a fanotify permission event), and answers the files
/// opened with their modes at that moment; nothing when opens cannot be
/// watched here (fanotify needs CAP_SYS_ADMIN). Deterministic: the opener is
/// held until the mode has been read.
std::optional<std::vector<opened_file>> modes_at_open(fs::path const& where, std::function<void()> const& run) {
  int const watch = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (watch < 0) return std::nullopt;
  if (::fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, where.c_str()) != 0) {
    ::close(watch);
    return std::nullopt;
  }
  std::vector<opened_file> opened;
  std::atomic<bool> done{false};
  std::thread answering([&] {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) {
        if (done) return;
        continue;
      }
      ssize_t const n = ::read(watch, buffer, sizeof buffer);
      if (n <= 0) continue;
      auto const* event = reinterpret_cast<fanotify_event_metadata const*>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        struct stat st;
        std::error_code ignored;
        fs::path const name = fs::read_symlink("/proc/self/fd/" + std::to_string(event->fd), ignored);
        if (::fstat(event->fd, &st) == 0) opened.push_back({name.filename().string(), st.st_mode & 07777u});
        fanotify_response const allow{event->fd, FAN_ALLOW};
        (void)!::write(watch, &allow, sizeof allow);
        ::close(event->fd);
      }
    }
  });
  run();
  done = true;
  answering.join();
  ::close(watch);
  return opened;
}

TEST_F(file_saves, over_a_private_file_never_open_their_temporary_file_to_others) {
  // Whoever opens the temporary file while it is open to them keeps reading
  // the new contents through that descriptor, whatever mode it gets later.
  mode_t const old_mask = ::umask(022);
  for (unsigned const old_mode : {0600u, 0640u}) {
    for (auto const& kind : kinds) {
      std::ostringstream trace;
      trace << kind.name << ", old mode 0" << std::oct << old_mode;
      SCOPED_TRACE(trace.str());
      fs::path const path = folder / "private.bin";
      { std::ofstream(path, std::ios::binary) << "old"; }
      ASSERT_EQ(::chmod(path.c_str(), old_mode), 0);
      auto const opened = modes_at_open(folder, [&] { kind.save(path.string()); });
      if (!opened) {
        ::umask(old_mask);
        GTEST_SKIP() << "cannot watch opens here";
      }
      int temporaries = 0;
      for (opened_file const& file : *opened) {
        if (file.name.rfind(".kestro-", 0) != 0) continue;
        ++temporaries;
        EXPECT_EQ(file.mode & 077u, 0u) << file.name << " was made with mode " << std::oct << file.mode;
      }
      EXPECT_EQ(temporaries, 1);
      EXPECT_EQ(mode_of(path), old_mode);
      EXPECT_NE(read_file(path), "old");
      fs::remove(path);
    }
  }
  ::umask(old_mask);
}

/// The extended attributes of `path` by name (ACLs among them), or nothing
/// when they cannot be listed.
std::map<std::string, std::string> attributes_of(fs::path const& path) {
  std::map<std::string, std::string> out;
  char names[4096];
  ssize_t const n = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    char value[4096];
    ssize_t const size = ::lgetxattr(path.c_str(), names + at, value, sizeof value);
    if (size >= 0) out[names + at] = std::string(value, static_cast<std::size_t>(size));
  }
  return out;
}

/// An ACL as the kernel keeps it in an extended attribute: a version 2 header,
/// then a tag, permission bits and id per entry.
struct acl_entry {
  std::uint16_t tag, perm;
  std::uint32_t id = 0xffffffffu;  // none but for a named user or group
};
std::string acl_bytes(std::vector<acl_entry> const& entries) {
  std::string out(4, '\0');
  std::uint32_t const version = 2;
  std::memcpy(out.data(), &version, 4);
  for (acl_entry const& e : entries) {
    char bytes[8];
    std::memcpy(bytes, &e.tag, 2);
    std::memcpy(bytes + 2, &e.perm, 2);
    std::memcpy(bytes + 4, &e.id, 4);
    out.append(bytes, 8);
  }
  return out;
}
constexpr std::uint16_t acl_owner = 1, acl_user = 2, acl_group = 4, acl_mask = 0x10, acl_other = 0x20;

bool set_attribute(fs::path const& path, char const* name, std::string const& value) {
  return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

TEST_F(file_saves, over_a_file_keep_its_acl_and_attributes) {
  // A named user with read and write, the owning group reading only.
  std::string const shared_with_nobody =
      acl_bytes({{acl_owner, 6}, {acl_user, 6, 65534}, {acl_group, 4}, {acl_mask, 6}, {acl_other, 0}});
  struct attribute_case {
    char const* name;
    unsigned mode;
    std::string access_acl;  ///< of the old file; "" for none
    std::map<std::string, std::string> others;
    std::string folder_default_acl;  ///< of the file's folder; "" for none
  };
  attribute_case const cases[] = {
      {"a named user's ACL", 0600, shared_with_nobody, {{"user.tag", "keep"}}, ""},
      {"attributes without an ACL", 0640, "", {{"user.note", "kept"}, {"user.empty", ""}}, ""},
      {"no ACL in a folder whose default ACL names a user", 0640, "", {},
       acl_bytes({{acl_owner, 7}, {acl_user, 6, 65534}, {acl_group, 5}, {acl_mask, 7}, {acl_other, 0}})},
  };
  fs::path const probe = folder / "probe";
  { std::ofstream(probe) << "x"; }
  if (!set_attribute(probe, "user.probe", "x") || !set_attribute(probe, "system.posix_acl_access", shared_with_nobody))
    GTEST_SKIP() << "the test folder's file system keeps no ACLs or user attributes: " << std::strerror(errno);
  fs::remove(probe);
  for (attribute_case const& c : cases) {
    fs::path const where = folder / "in";
    for (auto const& kind : kinds) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind.name);
      fs::create_directories(where);
      fs::path const path = where / "kept.bin";
      { std::ofstream(path, std::ios::binary) << "old"; }
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      if (!c.access_acl.empty()) {
        ASSERT_TRUE(set_attribute(path, "system.posix_acl_access", c.access_acl));
      }
      for (auto const& [name, value] : c.others) ASSERT_TRUE(set_attribute(path, name.c_str(), value));
      if (!c.folder_default_acl.empty()) {
        ASSERT_TRUE(set_attribute(where, "system.posix_acl_default", c.folder_default_acl));
      }
      auto const before = attributes_of(path);
      unsigned const mode = mode_of(path);
      ASSERT_EQ(before.count("system.posix_acl_access"), c.access_acl.empty() ? 0u : 1u);

      EXPECT_EQ(error_of([&] { kind.save(path.string()); }), "");
      EXPECT_NE(read_file(path), "old");
      EXPECT_EQ(attributes_of(path), before);
      EXPECT_EQ(mode_of(path), mode);
      EXPECT_EQ(names_in(where), std::vector<std::string>{"kept.bin"});
      fs::remove_all(where);
    }
  }
}

/// Runs `run` in a child process and answers the text it gives, or "blocked"
/// when it has not answered within ten seconds (the child is then killed).
std::string in_child(std::function<std::string()> const& run) {
  int ends[2];
  if (::pipe(ends) != 0) return "no pipe";
  pid_t const child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    std::string const text = run() + "\n";
    (void)!::write(ends[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  pollfd wait_for{ends[0], POLLIN, 0};
  std::string text;
  if (::poll(&wait_for, 1, 10000) == 1) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (!text.empty() && text.back() == '\n') text.pop_back();
  } else {
    ::kill(child, SIGKILL);
    text = "blocked";
  }
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

/// Whether a plain open of `path` for writing succeeds (nothing is truncated).
bool plain_write_allowed(fs::path const& path) {
  int const fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

/// Saves each kind over an existing file of each mode, directly and through a
/// link, and answers what differs from a plain write by this process's user
/// ("" when nothing does): where a plain open for writing succeeds the save
/// replaces the file, where it is refused the save fails with its usual open
/// error and leaves the file, its mode and the folder as they were. Counts the
/// refused cases in `refused`.
std::string differences_from_a_plain_write(std::vector<file_kind> const& kinds, fs::path const& folder,
                                           int& refused) {
  struct target_case {
    char const* name;
    unsigned mode;
    bool through_link;
  };
  target_case const cases[] = {
      {"read-only", 0444, false}, {"read-only through a link", 0444, true}, {"writable", 0644, false}};
  std::string report;
  for (auto const& kind : kinds) {
    for (auto const& c : cases) {
      std::string const where = std::string(kind.name) + ", " + c.name + ": ";
      fs::path const file = folder / "kept.bin";
      fs::path const saved = c.through_link ? folder / "link.bin" : file;
      fs::remove(file);
      std::ofstream(file) << "old";
      ::chmod(file.c_str(), c.mode);
      if (c.through_link) fs::create_symlink("kept.bin", saved);
      auto const before = names_in(folder);
      bool const allowed = plain_write_allowed(file);
      refused += allowed ? 0 : 1;
      std::string const failure = error_of([&] { kind.save(saved.string()); });
      std::string const expected = allowed ? std::string() : kind.cannot_save(saved.string());
      if (failure != expected) report += where + "save gave \"" + failure + "\", expected \"" + expected + "\"\n";
      if ((read_file(file) == "old") == allowed) report += where + (allowed ? "not replaced\n" : "replaced\n");
      if (mode_of(file) != c.mode) report += where + "mode changed\n";
      if (names_in(folder) != before) report += where + "folder changed\n";
      if (c.through_link) fs::remove(saved);
      fs::remove(file);
    }
  }
  return report;
}

TEST_F(file_saves, over_a_file_do_what_a_plain_write_would) {
  int refused = 0;
  EXPECT_EQ(differences_from_a_plain_write(kinds, folder, refused), "");
  if (refused > 0) return;
  // Root writes a read-only file anyway: have another user save too.
  if (::geteuid() != 0) GTEST_SKIP() << "every file was writable for this user: no refusal was tried";
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  // The child's answer ends in "done" once it has run through (a child that
  // dies answers nothing).
  std::string const other = in_child([&] {
    if (::setegid(65534) != 0 || ::seteuid(65534) != 0) return std::string("cannot become user 65534");
    int others_refused = 0;
    std::string report = differences_from_a_plain_write(kinds, folder, others_refused);
    return report + (others_refused > 0 ? "" : "no refusal was tried\n") + "done";
  });
  if (other == "cannot become user 65534") GTEST_SKIP() << "cannot save as another user than root here";
  EXPECT_EQ(other, "done") << "as user 65534";
}

TEST_F(file_saves, by_a_member_of_the_file_group_keep_that_group) {
  // A file that one member of a group shares with the others, saved by
  // another member: the saver cannot give the new file to the old owner, but
  // keeps its group, so the group (the old owner among them) can still read it.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files of other users here";
  constexpr unsigned group = 65533, old_owner = 65532, saver = 65534;
  ASSERT_EQ(::chown(folder.c_str(), 0, group), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  for (file_kind const& kind : kinds) {
    fs::path const path = folder / "shared.bin";
    { std::ofstream(path, std::ios::binary) << "old"; }
    ASSERT_EQ(::chown(path.c_str(), old_owner, group), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
    std::string const saved = in_child([&] {
      gid_t const groups[] = {group};
      if (::setgroups(1, groups) != 0 || ::setegid(saver) != 0 || ::seteuid(saver) != 0)
        return std::string("cannot become user 65534");
      return error_of([&] { kind.save(path.string()); }) + "done";
    });
    if (saved == "cannot become user 65534") GTEST_SKIP() << "cannot save as another user than root here";
    EXPECT_EQ(saved, "done") << kind.name;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, saver) << kind.name;
    EXPECT_EQ(st.st_gid, group) << kind.name;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << kind.name;
    EXPECT_NE(read_file(path), "old") << kind.name;
    fs::remove(path);
  }
}

TEST_F(file_saves, follow_a_link_in_a_shared_sticky_folder_only_when_its_owner_may_point_it) {
  // Another user's link in a sticky folder that everybody may write would
  // point the save at a file of the saving user's: it is refused, as the
  // kernel refuses to open through it, unless the folder's owner made it.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user here";
  fs::path const shared = folder / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, static_cast<fs::perms>(01777));
  fs::path const victim = folder / "victim.txt";
  struct owners {
    char const* name;
    unsigned folder_owner, link_owner;
    bool followed;
  };
  for (owners const& o : {owners{"another user's link", 0, 65534, false},
                          owners{"the saving user's link", 65534, 0, true},
                          owners{"the folder owner's link", 65534, 65534, true}}) {
    for (file_kind const& kind : kinds) {
      SCOPED_TRACE(std::string(o.name) + ", " + kind.name);
      { std::ofstream(victim, std::ios::binary) << "precious"; }
      ASSERT_EQ(::chown(shared.c_str(), o.folder_owner, o.folder_owner), 0);
      fs::path const link = shared / "result.bin";
      fs::remove(link);
      fs::create_symlink(victim, link);
      ASSERT_EQ(::lchown(link.c_str(), o.link_owner, o.link_owner), 0);
      std::string const failure = error_of([&] { kind.save(link.string()); });
      EXPECT_EQ(failure.empty(), o.followed) << failure;
      EXPECT_EQ(read_file(victim) == "precious", !o.followed);
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(names_in(shared), (std::vector<std::string>{"result.bin"}));
    }
  }
}

/// Limits the size of files this process writes to `bytes` (writes beyond it
/// fail with EFBIG instead of raising SIGXFSZ) while it lives: a full disk.
class file_size_limit {
public:
  explicit file_size_limit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~file_size_limit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
  }

private:
  rlimit saved{};
  void (*previous)(int) = nullptr;
};

TEST_F(file_saves, that_fail_keep_the_old_file_and_leave_no_temporary_file) {
  for (auto const& kind : kinds) {
    fs::path const path = folder / "old.bin";
    std::ofstream(path) << "old contents";
    fs::create_directories(folder / "occupied");
    auto const before = names_in(folder);

    std::string const occupied = (folder / "occupied").string();
    EXPECT_EQ(error_of([&] { kind.save(occupied); }), kind.cannot_save(occupied)) << kind.name;
    EXPECT_TRUE(fs::is_directory(occupied)) << kind.name;
    std::string const nowhere = (folder / "nowhere" / "x.bin").string();
    EXPECT_EQ(error_of([&] { kind.save(nowhere); }), kind.cannot_save(nowhere)) << kind.name;

    std::string failure;
    {
      file_size_limit full(16);
      failure = error_of([&] { kind.save(path.string()); });
    }
    EXPECT_NE(failure.find("File too large"), std::string::npos) << kind.name << ": " << failure;
    EXPECT_EQ(read_file(path), "old contents") << kind.name;
    EXPECT_EQ(names_in(folder), before) << kind.name << ": no temporary file is left behind";
    EXPECT_TRUE(names_in(occupied).empty()) << kind.name;
    fs::remove(path);
  }
}

TEST_F(file_saves, loads_refuse_a_fifo_at_once_and_keep_the_folder_text) {
  fs::path const fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A folder is read like a file; where the file system cannot seek in a
  // folder (tmpfs), the archive's size check fails before the first read.
  std::string const folder_text = "basic_filebuf::underflow error reading the file: Is a directory";
  std::string const unseekable_text = "binary_input_archive: the stream is not seekable";
  int const folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder_fd, 0);
  bool const seekable = ::lseek(folder_fd, 0, SEEK_END) >= 0;
  ::close(folder_fd);
  for (auto const& kind : kinds) {
    std::string const p = for_load(kind, fifo);
    EXPECT_EQ(in_child([&] { return error_of([&] { kind.load(p); }); }), kind.not_regular(p)) << kind.name;
    std::string const text = error_of([&] { kind.load(for_load(kind, folder)); });
    EXPECT_NE(text.find(seekable ? folder_text : unseekable_text), std::string::npos) << kind.name << ": " << text;
  }
}

} // namespace
