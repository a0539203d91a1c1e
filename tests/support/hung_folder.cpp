#define FUSE_USE_VERSION 312
#include "support/hung_folder.hpp"

#include <fuse.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "support/patience.hpp"
#include "support/temp_dir.hpp"

namespace tuvra::test {

struct HungFolder::State {
  TempDir mount_point{"tuvra-hung-folder"};
  std::filesystem::path path = mount_point.path();
  struct fuse* fuse = nullptr;
  std::thread loop;

  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> makes{0};
  // Path → whether it is a folder; the root is always there.
  std::map<std::string, bool> entries;
  // Folders open in the kernel. The kernel lets go of a folder after its
  // reader has closed it, in a request of its own; the file system's
  // library keeps the folder's listing until that request is served.
  int open_folders = 0;
  std::condition_variable folders_closed_cv;

  // A request to make something waits here until release().
  void wait_for_release() {
    ++makes;
    std::unique_lock lock(mutex);
    released_cv.wait(lock, [&] { return released; });
  }
};

namespace {

HungFolder::State& state() { return *static_cast<HungFolder::State*>(fuse_get_context()->private_data); }

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

int get_attributes(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(path);
  if (it == s.entries.end()) return -ENOENT;
  st->st_mode = it->second ? S_IFDIR | 0755 : S_IFREG | 0600;
  st->st_nlink = it->second ? 2 : 1;
  return 0;
}

int add(const char* path, bool folder) {
  auto& s = state();
  s.wait_for_release();
  std::lock_guard lock(s.mutex);
  const std::string parent = parent_of(path);
  if (parent != "/" && !s.entries.contains(parent)) return -ENOENT;
  if (!s.entries.emplace(path, folder).second) return -EEXIST;
  return 0;
}

int make_folder(const char* path, mode_t) { return add(path, true); }
int make_file(const char* path, mode_t, struct fuse_file_info*) { return add(path, false); }

int remove_file(const char* path) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(path);
  if (it == s.entries.end()) return -ENOENT;
  if (it->second) return -EISDIR;
  s.entries.erase(it);
  return 0;
}

int read_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
                enum fuse_readdir_flags) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
  for (const auto& [entry, folder] : s.entries) {
    if (parent_of(entry) == path)
      fill(buffer, entry.substr(entry.rfind('/') + 1).c_str(), nullptr, 0, fuse_fill_dir_flags(0));
  }
  return 0;
}

void* start(struct fuse_conn_info*, struct fuse_config* config) {
  // A file removed while the kernel still holds it open is removed, not
  // hidden under another name: the kernel lets go of a closed file
  // asynchronously, so a file closed and removed at once is still held.
  config->hard_remove = 1;
  return fuse_get_context()->private_data;
}

int open_folder(const char*, struct fuse_file_info*) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  ++s.open_folders;
  return 0;
}

int close_folder(const char*, struct fuse_file_info*) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    --s.open_folders;
  }
  s.folders_closed_cv.notify_all();
  return 0;
}

const struct fuse_operations kOperations = [] {
  struct fuse_operations ops {};
  ops.init = start;
  ops.getattr = get_attributes;
  ops.mkdir = make_folder;
  ops.create = make_file;
  ops.unlink = remove_file;
  ops.opendir = open_folder;
  ops.readdir = read_folder;
  ops.releasedir = close_folder;
  return ops;
}();

}  // namespace

HungFolder::HungFolder(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<HungFolder>, std::string> HungFolder::mount() {
  auto s = std::make_unique<State>();
  char name[] = "tuvra-hung-folder";
  char* argv[] = {name};
  struct fuse_args args = FUSE_ARGS_INIT(1, argv);
  s->fuse = fuse_new(&args, &kOperations, sizeof kOperations, s.get());
  fuse_opt_free_args(&args);
  if (!s->fuse) return std::unexpected(std::string("FUSE is not usable here"));
  if (fuse_mount(s->fuse, s->path.c_str()) != 0) {
    fuse_destroy(s->fuse);
    return std::unexpected("cannot mount a FUSE file system on " + s->path.string());
  }
  s->loop = std::thread([fuse = s->fuse] {
    struct fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_mt(fuse, config);
    fuse_loop_cfg_destroy(config);
  });
  return std::unique_ptr<HungFolder>(new HungFolder(std::move(s)));
}

HungFolder::~HungFolder() {
  release();
  {
    // Unmounting drops what the kernel has yet to send: a folder the test
    // has just read would keep its listing for good.
    std::unique_lock lock(state_->mutex);
    state_->folders_closed_cv.wait_for(lock, kPatience, [&] { return state_->open_folders == 0; });
  }
  fuse_exit(state_->fuse);
  fuse_unmount(state_->fuse);
  state_->loop.join();
  fuse_destroy(state_->fuse);
}

const std::filesystem::path& HungFolder::path() const { return state_->path; }

void HungFolder::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->released_cv.notify_all();
}

int HungFolder::makes() const { return state_->makes.load(); }

}  // namespace tuvra::test
