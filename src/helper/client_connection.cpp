#include "helper/client_connection.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <vector>

#include "input/controller.hpp"

namespace tuvra::helper {

namespace {

// A line holds one flat message; the depth only bounds unknown members.
constexpr std::size_t kMaxDepth = 64;

constexpr std::string_view kVariants = "`init`, `command`";
constexpr std::array<std::string_view, 5> kInitFields = {"type", "x_offset", "y_offset", "width", "height"};
constexpr std::array<std::string_view, 2> kCommandFields = {"type", "command"};

std::string missing(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::expected<std::string, std::string> type_of(const json::Json& v) {
  if (!v.is_array()) return json::tag_of(v, "type");
  if (v.empty()) return std::unexpected(missing("type"));
  auto type = json::as_string(v[0]);
  if (!type) return std::unexpected(type.error().message());
  return *type;
}

template <class Read>
auto read_field(const json::Fields& fields, std::string_view name, Read read)
    -> std::expected<typename decltype(read(std::declval<const json::Json&>()))::value_type, std::string> {
  const json::Json* v = fields.get(name);
  if (!v) return std::unexpected(missing(name));
  auto value = read(*v);
  if (!value) return std::unexpected(value.error().message());
  return *value;
}

std::expected<PipeMessage, std::string> read_init(const json::Json& v) {
  auto f = json::Fields::of(v, kInitFields, /*allow_array=*/true);
  if (!f) return std::unexpected(f.error());
  auto x = read_field(*f, "x_offset", json::as_i32);
  if (!x) return std::unexpected(x.error());
  auto y = read_field(*f, "y_offset", json::as_i32);
  if (!y) return std::unexpected(y.error());
  auto width = read_field(*f, "width", json::as_u32);
  if (!width) return std::unexpected(width.error());
  auto height = read_field(*f, "height", json::as_u32);
  if (!height) return std::unexpected(height.error());
  return PipeMessage{PipeMessage::Init{*x, *y, *width, *height}};
}

std::expected<PipeMessage, std::string> read_command(const json::Json& v) {
  auto f = json::Fields::of(v, kCommandFields, /*allow_array=*/true);
  if (!f) return std::unexpected(f.error());
  const json::Json* command = f->get("command");
  if (!command) return std::unexpected(missing("command"));
  auto read = input_command_from_json(*command);
  if (!read) return std::unexpected(read.error());
  return PipeMessage{PipeMessage::Command{std::move(*read)}};
}

class ClientConnection {
 public:
  explicit ClientConnection(platform::InputDesktop& desktop) : desktop_(desktop) {}

  // A line that cannot be read or injected is dropped; nothing else changes.
  void handle(std::string_view line) {
    try {
      auto message = deserialize_pipe_message(line);
      if (!message) return;
      if (const auto* init = std::get_if<PipeMessage::Init>(&message->value)) {
        start_controller(*init);
      } else {
        inject(std::get<PipeMessage::Command>(message->value).command);
      }
    } catch (const std::exception&) {
    }
  }

  void end() {
    if (attach_input_desktop(desktop_) && controller_) {
      try {
        (void)controller_->apply(InputCommand::release_all());
      } catch (const std::exception&) {
      }
    }
    desktop_.close();
    controller_.reset();
  }

 private:
  void start_controller(const ScreenRect& rect) {
    if (!attach_input_desktop(desktop_)) return;
    auto created = InputController::new_local(rect.x_offset, rect.y_offset, rect.width, rect.height);
    // The old controller lets go of what it holds only once the new one exists.
    controller_.reset();
    if (created) controller_ = std::move(*created);
  }

  void inject(const InputCommand& command) {
    if (!attach_input_desktop(desktop_) || !controller_) return;
    (void)controller_->apply(command);
  }

  platform::InputDesktop& desktop_;
  std::shared_ptr<InputController> controller_;
};

}  // namespace

std::expected<PipeMessage, std::string> deserialize_pipe_message(std::string_view line) {
  auto doc = json::parse(line, kMaxDepth);
  if (!doc) return std::unexpected(doc.error().message());
  auto type = type_of(*doc);
  if (!type) return std::unexpected(type.error());
  if (*type == "init") return read_init(*doc);
  if (*type == "command") return read_command(*doc);
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *type, kVariants));
}

std::expected<void, std::string> attach_input_desktop(platform::InputDesktop& desktop) {
  return desktop.attach();
}

void serve_client(int fd, platform::InputDesktop& desktop, const ClientLimits& limits) {
  std::vector<char> buffer(limits.read_size, 0);
  std::string pending;
  // Bytes at the front of `pending` already known to hold no line feed.
  std::size_t searched = 0;
  ClientConnection connection(desktop);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    // Checked before any line of this read is taken.
    if (pending.size() > limits.pending_limit) break;
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', std::max(start, searched))) != std::string::npos;
         start = end + 1) {
      connection.handle(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
    searched = pending.size();
  }
  connection.end();
}

}  // namespace tuvra::helper
