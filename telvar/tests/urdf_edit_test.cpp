/*
 * Pins down the text that rerooting a URDF between its transmitter base and its wrist base
 * produces. Input and expected documents are put together from the same pieces, so they differ
 * only in the blocks that move, the renamed link and the rewritten joint, and whole strings can be
 * compared. A round trip with a general rotation checks the geometry numerically instead. The
 * remaining tests cover the search for an element's text range and the number format used for
 * origins.
 */
#include "telvar/api/urdf_edit.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "telvar/algo/geometry.hpp"
#include "telvar/urdf/urdf_document.hpp"

namespace kivo::telvar::api {
namespace {

constexpr const char* kHead =
    "<?xml version='1.0' encoding='utf-8'?>\n<robot name=\"right_hand\">\n";
// Shared end of every document. The commented-out wrist link is a decoy that has to come through
// rerooting untouched and in place.
constexpr const char* kTail =
    "  <joint name=\"thumb_fixed\" type=\"fixed\">\n"
    "    <parent link=\"wrist\" />\n"
    "    <child link=\"thumb\" />\n"
    "  </joint>\n"
    "  <link name=\"thumb\" />\n"
    "  <!-- <link name=\"wrist\" /> stays where it is -->\n"
    "</robot>";
constexpr const char* kTxLink =
    "  <link name=\"emf_tx\">\n    <visual name=\"emf_tx_body\" />\n  </link>\n";
// Only the link's own name differs from kTxLink; the visual inside keeps its name, so renaming
// must not replace every similar string in the block.
constexpr const char* kTxBaseLink =
    "  <link name=\"emf_tx_base\">\n    <visual name=\"emf_tx_body\" />\n  </link>\n";

// The origin line is passed in whole because its spelling varies: the inputs write short numbers,
// the rewritten joints ten decimals and no blank before the closing slash.
std::string joint_block(const char* name, const char* parent, const char* child,
                        const char* origin) {
  return fmt::format(
      "  <joint name=\"{}\" type=\"fixed\">\n    <parent link=\"{}\" />\n    <child link=\"{}\" "
      "/>\n    {}\n  </joint>\n",
      name, parent, child, origin);
}

std::string tx_doc(const char* tx_link = kTxLink) {
  return std::string(kHead) + tx_link +
         joint_block("emf_tx_to_wrist", "emf_tx", "wrist",
                     "<origin xyz=\"0 0.03 0.045\" rpy=\"0 0 0\" />") +
         "  <link name=\"wrist\" />\n" + kTail;
}

// Expected wrist-base form: wrist link first, then the joint, then the base link. Without rotation
// the inverse origin is just the negated offset, so 0.03 and 0.045 turn negative while the zeros
// carry no minus sign.
std::string wrist_doc(const char* tx_base_link = kTxBaseLink) {
  return std::string(kHead) + "  <link name=\"wrist\" />\n" +
         joint_block("emf_tx_base_fixed", "wrist", "emf_tx_base",
                     "<origin xyz=\"0.0000000000 -0.0300000000 -0.0450000000\" "
                     "rpy=\"0.0000000000 0.0000000000 0.0000000000\"/>") +
         tx_base_link + kTail;
}

// Like tx_doc() except for the origin, which comes back with ten decimals: going there and back
// restores the order and values but not the original digits.
std::string tx_doc_back(const char* tx_link = kTxLink) {
  return std::string(kHead) + tx_link +
         joint_block("emf_tx_to_wrist", "emf_tx", "wrist",
                     "<origin xyz=\"0.0000000000 0.0300000000 0.0450000000\" "
                     "rpy=\"0.0000000000 0.0000000000 0.0000000000\"/>") +
         "  <link name=\"wrist\" />\n" + kTail;
}

struct RerootCase {
  const char* name;
  bool to_wrist;
  std::string input;
  std::string want;  // output text, or the error message
  bool fails;
};

TEST(UrdfReroot, EdgeCases) {
  // The link with two blanks before its name is valid XML, yet must be refused: blocks are located
  // by matching text, not through the parsed tree.
  const RerootCase cases[] = {
      {"tx base to wrist base inverts the origin", true, tx_doc(), wrist_doc(), false},
      {"wrist base back restores order and origin", false, wrist_doc(), tx_doc_back(), false},
      {"an empty element moves as one line", false, wrist_doc("  <link name=\"emf_tx_base\"/>\n"),
       tx_doc_back("  <link name=\"emf_tx\"/>\n"), false},
      {"tx base is not wrist base", false, tx_doc(),
       "missing expected joint 'emf_tx_base_fixed' — input URDF is not in wrist-base form", true},
      {"wrist base is not tx base", true, wrist_doc(),
       "missing expected joint 'emf_tx_to_wrist' — input URDF is not in tx-base form", true},
      {"two blanks before name hide a link", true, tx_doc("  <link  name=\"emf_tx\" />\n"),
       "XML block boundary not found for link 'emf_tx'", true},
      {"broken XML", true, "<robot><joint></robot>", "URDF parse failed", true},
  };
  for (const RerootCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.to_wrist ? reroot_to_wrist_base(c.input) : reroot_to_tx_base(c.input);
    if (c.fails) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), c.want);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(*out, c.want);
    }
  }
}

// Uses three non-zero angles and offsets, so an inverse that only negated the numbers, or left the
// offset unrotated, would fail here although it passes the unrotated cases above.
TEST(UrdfReroot, RoundTripInvertsAGeneralOrigin) {
  const std::string input = std::string(kHead) + kTxLink +
                            joint_block("emf_tx_to_wrist", "emf_tx", "wrist",
                                        "<origin xyz=\"0.01 -0.02 0.03\" rpy=\"0.4 -1.1 2.9\" />") +
                            "  <link name=\"wrist\" />\n" + kTail;
  auto wrist = reroot_to_wrist_base(input);
  ASSERT_TRUE(wrist.has_value());
  auto back = reroot_to_tx_base(*wrist);
  ASSERT_TRUE(back.has_value());

  // Reads a joint's origin as a rigid transform. Comparing transforms avoids depending on the
  // angles themselves, since different roll, pitch and yaw triples can describe one rotation.
  auto origin = [](const std::string& text, const char* joint) {
    auto doc = urdf::parse(text);
    EXPECT_TRUE(doc.has_value());
    const urdf::Joint* j = doc->find_joint(joint);
    EXPECT_NE(j, nullptr);
    return algo::rigid_from_rpy({j->origin_rpy[0], j->origin_rpy[1], j->origin_rpy[2]},
                                {j->origin_xyz[0], j->origin_xyz[1], j->origin_xyz[2]});
  };
  const algo::Rigid forward = origin(input, "emf_tx_to_wrist");
  const algo::Rigid inverse = origin(*wrist, "emf_tx_base_fixed");
  const algo::Rigid identity = forward * inverse;
  EXPECT_LT((identity.rotation - algo::Mat3::Identity()).norm(), 1e-9);
  EXPECT_LT(identity.translation.norm(), 1e-9);
  const algo::Rigid again = origin(*back, "emf_tx_to_wrist");
  // Ten written decimals round by at most 0.00000000005 per number, so even two passes stay well
  // below this bound.
  EXPECT_LT((again.rotation - forward.rotation).norm(), 1e-9);
  EXPECT_LT((again.translation - forward.translation).norm(), 1e-9);
}

// A range is half-open and runs from the indentation through one line feed, so cutting it out
// removes whole lines and leaves the neighbours intact.
TEST(FindXmlBlock, RangesIncludeIndentationAndOneLineFeed) {
  const std::string text = tx_doc();
  const struct {
    const char* kind;
    const char* name;
    std::string block;
  } cases[] = {
      {"link", "emf_tx", kTxLink},
      {"link", "thumb", "  <link name=\"thumb\" />\n"},
      {"joint", "thumb_fixed",
       "  <joint name=\"thumb_fixed\" type=\"fixed\">\n    <parent link=\"wrist\" />\n    <child "
       "link=\"thumb\" />\n  </joint>\n"},
  };
  for (const auto& c : cases) {
    auto range = find_xml_block(text, c.kind, c.name);
    ASSERT_TRUE(range.has_value()) << c.name;
    EXPECT_EQ(text.substr(range->first, range->second - range->first), c.block);
  }
  EXPECT_FALSE(find_xml_block(text, "link", "absent").has_value());
  // An element whose start tag is cut off, or which is never closed, has no end to report and
  // yields no range.
  EXPECT_FALSE(find_xml_block("<link name=\"open\"", "link", "open").has_value());
  EXPECT_FALSE(find_xml_block("<link name=\"open\">", "link", "open").has_value());
}

// Only an exact negative zero loses its sign: -1e-12 rounds to zero digits but keeps the minus.
// The last case shows rounding rather than cutting, as ...26535|89 becomes ...26536.
TEST(FormatUrdfNumber, TenDecimalsWithoutNegativeZero) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{0.0125, "0.0125000000"},
               {-0.0, "0.0000000000"},
               {-1e-12, "-0.0000000000"},
               {-0.03, "-0.0300000000"},
               {3.14159265358979, "3.1415926536"}};
  for (const auto& c : cases) EXPECT_EQ(format_urdf_number(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace kivo::telvar::api
