// A volume operation called as a plain function. replyOf calls an operation with a reply handler
// that records the one reply and hands back what was replied; resultOf hands back the values of
// that reply, or throws the error object it carried. The other way round, replyWith answers a
// reply handler with what a synchronous body returned or threw.
//
// An operation replies exactly once, before it returns (FSVolume.h). A second reply, none, or one
// after the operation returned breaks that promise: replyOf prints what happened and aborts.
// Any thread; every call keeps a record of its own.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "FSKit/FSVolume.h"

namespace fskit {
namespace single_reply {

// What a reply handler of type Reply is called with, as one tuple of values.
template <class Reply>
struct Shape;
template <class... Arguments>
struct Shape<std::function<void(Arguments...)>> {
  using Replied = std::tuple<std::decay_t<Arguments>...>;
};

// An operation's last parameter: its reply handler.
template <class... Parameters>
using LastOf =
    std::decay_t<std::tuple_element_t<sizeof...(Parameters) - 1, std::tuple<Parameters...>>>;

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "vantufs: a volume operation %s\n", what);
  std::abort();
}

// Shared by the call and the handler, which the operation may keep beyond its return.
template <class Replied>
struct Record {
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  std::optional<Replied> replied;
};

// The first `count` elements of a tuple, moved out.
template <size_t count, class Tuple>
auto firstOf(Tuple&& tuple) {
  return [&]<size_t... index>(std::index_sequence<index...>) {
    return std::tuple(std::get<index>(std::move(tuple))...);
  }
  (std::make_index_sequence<count>{});
}

}  // namespace single_reply

// Calls `(object.*operation)(arguments..., handler)` and returns the tuple the handler was called
// with, its error object included, e.g. std::tuple<FSItemPtr, std::optional<FSFileName>,
// MaybeError> for lookupItem. The reply handler is the operation's last parameter.
template <class Object, class Interface, class... Parameters, class... Arguments>
requires std::invocable<void (Interface::*)(Parameters...), Object&, Arguments...,
                        single_reply::LastOf<Parameters...>>
auto replyOf(Object& object, void (Interface::*operation)(Parameters...),
             Arguments&&... arguments) {
  using Reply = single_reply::LastOf<Parameters...>;
  using Replied = typename single_reply::Shape<Reply>::Replied;
  auto record = std::make_shared<single_reply::Record<Replied>>();
  (object.*operation)(std::forward<Arguments>(arguments)..., Reply([record](auto&&... replied) {
                        if (record->returned) single_reply::broken("replied after it returned");
                        if (record->calls++ > 0) single_reply::broken("replied twice");
                        record->replied.emplace(std::forward<decltype(replied)>(replied)...);
                      }));
  record->returned = true;
  if (!record->replied) single_reply::broken("returned without replying");
  return std::move(*record->replied);
}

// As replyOf, but throws the reply's error object when it carried one, and otherwise returns its
// values: nothing for an error-only reply, the value for one value (an attributes reply gives
// std::optional<FSItemAttributes>), a tuple for more.
template <class Object, class Interface, class... Parameters, class... Arguments>
requires std::invocable<void (Interface::*)(Parameters...), Object&, Arguments...,
                        single_reply::LastOf<Parameters...>>
auto resultOf(Object& object, void (Interface::*operation)(Parameters...),
              Arguments&&... arguments) {
  auto replied = replyOf(object, operation, std::forward<Arguments>(arguments)...);
  constexpr size_t count = std::tuple_size_v<decltype(replied)>;
  if constexpr (count > 0) {  // unmount's reply carries nothing, not even an error
    MaybeError& error = std::get<count - 1>(replied);
    if (error) throw *std::move(error);
  }
  if constexpr (count == 2) {
    return std::get<0>(std::move(replied));
  } else if constexpr (count > 2) {
    return single_reply::firstOf<count - 1>(std::move(replied));
  }
}

// Runs `body` and answers `reply` with what it returned (nothing, the one value, or a tuple of
// the values before the error) and no error; when body throws an error object, answers that error
// with empty values (no item, no name, a count of 0). Other exceptions pass unanswered.
template <class... Arguments, class Body>
void replyWith(const std::function<void(Arguments...)>& reply, Body&& body) {
  using Replied = std::tuple<std::decay_t<Arguments>...>;
  constexpr size_t count = sizeof...(Arguments);
  if constexpr (count == 0) {
    body();
    reply();
  } else {
    using Values = decltype(single_reply::firstOf<count - 1>(std::declval<Replied>()));
    // What the body returned, as the tuple of the reply's values.
    const auto run = [&]() -> Values {
      if constexpr (count == 1) {
        body();
        return {};
      } else if constexpr (count == 2) {
        return Values(body());
      } else {
        return body();
      }
    };
    std::optional<Values> values;
    try {
      values.emplace(run());
    } catch (const platform::ErrorObject& error) {
      return std::apply([&](auto&&... empty) { reply(std::move(empty)..., error); }, Values{});
    }
    std::apply([&](auto&&... value) { reply(std::move(value)..., std::nullopt); },
               std::move(*values));
  }
}

}  // namespace fskit
