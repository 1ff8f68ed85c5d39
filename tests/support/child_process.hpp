// Child processes and environment changes for tests: a program run with an
// argument vector (no shell, so no name is read as shell text) and
// environment variables set for a scope.
//
//   test_process::env_guard env;
//   env.set("TMPDIR", folder);                      // undone when env goes
//   int code = test_process::run({"localedef", "-c", ...}, {}, log_path);
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace test_process {

namespace fs = std::filesystem;

/// Sets or unsets environment variables and restores them on destruction.
class env_guard {
public:
  env_guard() = default;
  env_guard(env_guard const&) = delete;
  env_guard& operator=(env_guard const&) = delete;
  ~env_guard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(std::string const& name, std::string const& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(std::string const& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

private:
  void save(std::string const& name) {
    char const* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// Runs `argv` (searched on PATH) with standard input `input`; returns the exit
/// code. With an `output` path, standard output and error go to that file;
/// with a `folder`, the child works there.
inline int run(std::vector<std::string> const& argv, std::string const& input = {}, fs::path const& output = {},
               fs::path const& folder = {}) {
  std::vector<char*> args;
  for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  int const error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  if (error == 0 && !input.empty()) {
    ssize_t ignored = ::write(pipe_fds[1], input.data(), input.size());
    (void)ignored;
  }
  ::close(pipe_fds[1]);
  if (error != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace test_process
