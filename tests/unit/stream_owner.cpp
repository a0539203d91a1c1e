// The owner of the streaming sessions' lives, without peers: the order in
// which starts and teardowns are admitted, which starts a teardown voids, and
// the one line of turns; and the dispatcher admitting in the page's order.
#include "session/stream_owner.hpp"

#include <gtest/gtest.h>

#include <future>

#include "session/stream_start.hpp"
#include "support/command_call.hpp"
#include "support/fake_app.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;
using Kind = StreamOwner::Kind;

// Whether the place gets its turn. A turn it already has can still take a
// while to be seen on a busy machine, so only the check that a place has no
// turn passes a short limit of its own.
bool has_turn(StreamOwner& owner, std::shared_ptr<Admission> place, rt::Duration limit = 30s) {
  return rt::block_on(owner.wait_turn(std::move(place), limit));
}
bool waits(StreamOwner& owner, std::shared_ptr<Admission> place) {
  return !has_turn(owner, std::move(place), 20ms);
}

TEST(StreamOwner, TheLineOfTurns) {
  struct Case {
    const char* name;
    std::function<void(StreamOwner&)> run;
  };
  const Case cases[] = {
      {"turns follow admission; starts take no place",
       [](StreamOwner& owner) {
         auto first = owner.admit(Kind::Step);
         auto start = owner.admit(Kind::Start);
         auto teardown = owner.admit(Kind::Teardown);
         auto last = owner.admit(Kind::Step);
         EXPECT_TRUE(has_turn(owner, first));
         EXPECT_TRUE(has_turn(owner, start)) << "a start waits for no turn";
         EXPECT_TRUE(waits(owner, teardown));
         first->leave();
         EXPECT_TRUE(has_turn(owner, teardown));
         EXPECT_TRUE(waits(owner, last));
         teardown.reset();
         EXPECT_TRUE(has_turn(owner, last));
       }},
      {"a teardown voids the starts admitted before it, only those",
       [](StreamOwner& owner) {
         auto before = owner.admit(Kind::Start);
         auto teardown = owner.admit(Kind::Teardown);
         auto after = owner.admit(Kind::Start);
         EXPECT_FALSE(owner.valid(*before));
         EXPECT_TRUE(owner.valid(*after));
         EXPECT_TRUE(owner.valid(*teardown));
       }},
      {"a turn that timed out keeps its place",
       [](StreamOwner& owner) {
         auto holder = owner.admit(Kind::Step);
         auto waiter = owner.admit(Kind::Teardown);
         EXPECT_TRUE(waits(owner, waiter));
         auto behind = owner.admit(Kind::Step);
         holder.reset();
         EXPECT_TRUE(has_turn(owner, waiter)) << "the place was lost with the time-out";
         EXPECT_TRUE(waits(owner, behind));
       }},
      {"a turn is handed on past a place that left while it waited",
       [](StreamOwner& owner) {
         auto holder = owner.admit(Kind::Step);
         auto leaving = owner.admit(Kind::Teardown);
         auto next = owner.admit(Kind::Step);
         leaving->leave();
         EXPECT_TRUE(waits(owner, next));
         holder->leave();
         EXPECT_TRUE(has_turn(owner, next));
         holder.reset();
         leaving.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = StreamOwner::make();
    c.run(*owner);
  }
}

class DispatchedAdmission : public ::testing::Test {
 protected:
  std::future<CommandResult> dispatch_async(std::string_view name, const json::Json& args) {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto future = answer->get_future();
    dispatch(ctx, name, args, [answer](CommandResult r) { answer->set_value(std::move(r)); });
    return future;
  }

  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  CommandContext ctx{app, make_managed_states()};
};

// The page asks for a start and then, before it could begin, for a teardown:
// both are admitted as the page asked, before either task runs, so the start
// is void however the runtime orders their tasks.
TEST_F(DispatchedAdmission, AStartThenATeardownInThePagesOrder) {
  auto ahead = ctx.states.owner->admit(Kind::Step);  // keeps both tasks from taking a turn
  auto started = dispatch_async("start_streaming", {{"monitorId", 0}, {"sessionCode", "c"}});
  auto stopped = dispatch_async("disconnect_streaming", json::Json::object());
  auto later = ctx.states.owner->admit(Kind::Step);
  EXPECT_TRUE(waits(*ctx.states.owner, later)) << "the teardown has no place in line yet";
  ahead.reset();
  later.reset();
  ASSERT_EQ(stopped.wait_for(test::kPatience), std::future_status::ready);
  EXPECT_EQ(stopped.get(), CommandResult(json::Json(nullptr)));
  ASSERT_EQ(started.wait_for(test::kPatience), std::future_status::ready);
  auto result = started.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kStartCrossedByTeardown);
}

// A teardown whose arguments cannot be read is answered with the argument
// error and voids no start on its way.
TEST_F(DispatchedAdmission, AMalformedTeardownVoidsNothing) {
  auto on_its_way = ctx.states.owner->admit(Kind::Start);
  for (const json::Json& args : {json::Json{{"keepSignaling", "yes"}}, json::Json{{"sendBye", 1}}}) {
    SCOPED_TRACE(args.dump());
    auto answer = test::call_command(ctx, "disconnect_streaming", args);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("invalid args `")) << answer.error();
  }
  EXPECT_TRUE(ctx.states.owner->valid(*on_its_way)) << "a malformed teardown voided the start";
  EXPECT_TRUE(app->events_named("streaming-stopped").empty());
}

}  // namespace
}  // namespace tuvra
