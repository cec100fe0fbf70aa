#include "python/util/path_split.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::python {
namespace {

// "<index>:<rest>" or the error text.
template <class R>
std::string shown(const R& r) {
  return r ? std::to_string(r->index) + ":" + r->rest : r.error().message();
}

TEST(PathSplit, ParamPaths) {
  const std::vector<std::string> none;
  const std::vector<std::string> one{"left_hand"};
  const std::vector<std::string> two{"left_hand", "right_hand"};
  struct Case {
    const std::vector<std::string>* names;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {&none, "x", "No connected devices"},
      {&none, "left_hand.gain", "No connected devices"},
      {&one, "left_hand.device_name", "0:device_name"},
      {&one, "/left_hand.device_name", "0:device_name"},
      {&one, "left_hand/sensor.gain", "0:sensor.gain"},
      {&one, "left_hand.sensor/gain", "0:sensor/gain"},
      {&one, "left_hand.", "0:"},
      {&one, "right_hand.device_name",
       "Device 'right_hand' not found. Connected device: 'left_hand'"},
      {&one, "left_hand/reboot",
       "Invalid path format 'left_hand/reboot': path with '/' must use 'node.param' format, "
       "e.g., 'device_name/node.param'"},
      {&one, "left_hand",
       "Invalid path 'left_hand': path must start with device name followed by '.' or '/'"},
      {&one, ".gain", "Invalid path format '.gain': path must start with device name"},
      {&one, "/.gain", "Invalid path format '/.gain': path must start with device name"},
      {&one, "/.a/b", "Device '' not found. Connected device: 'left_hand'"},
      {&two, "right_hand.x", "1:x"},
      {&two, "third.x",
       "Device 'third' not found. Connected devices: [\"left_hand\", \"right_hand\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(split_param_path(c.path, *c.names)), c.want) << c.path;
  }
}

TEST(PathSplit, TopicPaths) {
  const std::vector<std::string> one{"left_hand"};
  const std::vector<std::string> two{"a", "b"};
  struct Case {
    const std::vector<std::string>* names;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {&one, "left_hand/reboot", "0:reboot"},
      {&one, "/left_hand/joint/states", "0:joint/states"},
      {&one, "left_hand/", "0:"},
      {&one, "left_hand",
       "Invalid path 'left_hand': path must start with device name followed by '/'. Connected "
       "devices: [\"left_hand\"]"},
      {&one, "//left_hand/reboot",
       "Invalid path '//left_hand/reboot': path must start with device name followed by '/'. "
       "Connected devices: [\"left_hand\"]"},
      {&one, "x/reboot", "Device 'x' not found. Connected device: 'left_hand'"},
      {&two, "b/t", "1:t"},
      {&two, "c/t", "Device 'c' not found. Connected devices: [\"a\", \"b\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(split_topic_path(c.path, *c.names)), c.want) << c.path;
  }
  EXPECT_EQ(split_topic_path("a", std::vector<std::string>{}).error().message(),
            "No connected devices");
}

TEST(PathSplit, TopicTest) {
  struct Case {
    const char* path;
    bool topic;
  };
  // One leading '/' is read away, as everywhere: "//a" is the path "/a".
  const Case cases[] = {{"a/b", true}, {"//a/b", true}, {"/a", false}, {"a.b", false},
                        {"//a", true}, {"/", false},    {"", false},   {"a/", true}};
  for (const auto& c : cases) EXPECT_EQ(is_topic_path(c.path), c.topic) << c.path;
}

}  // namespace
}  // namespace kivo::python
