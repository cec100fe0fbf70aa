#include "telvar/tests/hand_urdf_fixture.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "telvar/api/urdf_edit.hpp"
#include "telvar/api/urdf_template.hpp"

namespace kivo::telvar::fixture {

algo::HandModel hand_model() {
  algo::HandModel m;
  m.emf_tx_pos = {0.0, 30.0, 45.0};
  m.emf_tx_rpy = {0.1, -0.15, 0.2};
  m.thumb = {{40.0, 0.0, -29.0}, {40.0, 34.0, 25.0}, {0.0, -5.0, 5.0}, {0.1, -0.2, 0.15}};
  m.fingers[0] = {
      {25.0, -0.4250474, -76.0}, {44.1, 22.8, 21.0}, {0.0, -5.0, 5.0}, {0.2, 0.1, -0.1}};
  m.fingers[1] = {
      {5.0, -0.4322340, -79.0}, {45.5, 26.0, 22.5}, {0.5, -5.0, 4.0}, {-0.1, 0.05, 0.2}};
  m.fingers[2] = {
      {-13.0, -0.4904035, -70.0}, {45.7, 26.0, 21.8}, {0.0, -4.5, 5.0}, {0.15, -0.1, 0.0}};
  m.fingers[3] = {
      {-33.0, -0.5110676, -62.0}, {33.0, 18.0, 21.0}, {-0.5, -5.0, 5.5}, {0.0, 0.2, -0.2}};
  return m;
}

std::string tx_base_urdf(const algo::HandModel& model, std::string_view robot_name) {
  auto text = api::patch_urdf_template(model);
  if (!text) throw std::runtime_error(text.error().message());
  const std::string right = "<robot name=\"right_hand\">";
  text->replace(text->find(right), right.size(), fmt::format("<robot name=\"{}\">", robot_name));
  return *text;
}

std::string wrist_base_urdf(const algo::HandModel& model, std::string_view robot_name) {
  auto text = api::reroot_to_wrist_base(tx_base_urdf(model, robot_name));
  if (!text) throw std::runtime_error(text.error().message());
  return *text;
}

}  // namespace kivo::telvar::fixture
