/*
 * Checks how a hand model or explicit overrides are patched into URDF text, and that whatever was
 * not overridden comes through byte for byte. Small helpers cut one element out of a document as
 * raw text, so the tests compare spelling and spacing as well as numbers. The tests go from the
 * template itself, through patches with no overrides and with a changed model, to a handwritten
 * document and a table of malformed ones. Model lengths are in millimetres while the URDF holds
 * metres with ten decimals, so 40 in a model appears as 0.0400000000.
 */
#include "telvar/api/urdf_template.hpp"

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/support.hpp"
#include "telvar/algo/hand_chain.hpp"
#include "telvar/api/urdf_mirror.hpp"
#include "telvar/tests/hand_urdf_fixture.hpp"

namespace kivo::telvar::api {
namespace {

using algo::HandModel;

// Returns the element's raw text between the two offsets that find_xml_block gives. A missing
// element becomes a readable placeholder instead of an empty string, so a failed comparison names
// what was not found.
std::string block(const std::string& text, const char* kind, const std::string& name) {
  const auto range = find_xml_block(text, kind, name);
  if (!range) return "(no " + std::string(kind) + " " + name + ")";
  return text.substr(range->first, range->second - range->first);
}

// The first origin element inside a block.
std::string origin_in(const std::string& block_text) {
  // The origin has to be self-closing: the cut ends at the next "/>", and the 2 keeps those two
  // characters in the result.
  const std::size_t at = block_text.find("<origin");
  if (at == std::string::npos) return "(no origin)";
  return block_text.substr(at, block_text.find("/>", at) + 2 - at);
}

// The search text includes the closing quote, so asking for wrist_palm_1 cannot match a name that
// merely starts with it. The result stops just before the closing visual tag.
std::string visual_in(const std::string& link_block, const std::string& visual) {
  const std::size_t at = link_block.find("<visual name=\"" + visual + "\"");
  if (at == std::string::npos) return "(no visual " + visual + ")";
  return link_block.substr(at, link_block.find("</visual>", at) - at);
}

// `<link name=..` and `<joint name=..` openings in document order.
std::vector<std::string> element_order(const std::string& text) {
  // The name must be the first attribute, one space after the tag. Each match runs through the
  // name's closing quote, which is why the strings in expected_order end in a quote too.
  static const std::regex opening("<(link|joint) name=\"[^\"]+\"");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), opening);
       it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

// Builds the full sequence by hand, independently of the template. After the opening link, joint,
// link it appends 46 link and joint pairs: 7 for the thumb, 6 for each of four fingers, 5 coils
// and 10 pads and tips. With emf_tx_to_wrist that makes the 47 joints counted in the origin check.
std::vector<std::string> expected_order() {
  std::vector<std::string> out{"<link name=\"emf_tx\"", "<joint name=\"emf_tx_to_wrist\"",
                               "<link name=\"wrist\""};
  auto pair = [&](const std::string& link, const std::string& joint) {
    out.push_back("<link name=\"" + link + "\"");
    out.push_back("<joint name=\"" + joint + "\"");
  };
  pair("thumb_metacarpal", "thumb_metacarpal_fixed");
  pair("thumb_proximal_rot", "thumb_cmc_rot");
  pair("thumb_proximal_abd", "thumb_cmc_flex");
  pair("thumb_proximal", "thumb_cmc_abd");
  pair("thumb_middle", "thumb_mcp");
  pair("thumb_distal", "thumb_ip");
  pair("thumb_tip", "thumb_tip_fixed");
  for (std::string f : {"index_finger", "middle_finger", "ring_finger", "pinky"}) {
    pair(f + "_metacarpal", f + "_metacarpal_fixed");
    pair(f + "_proximal_abd", f + "_mcp_flex");
    pair(f + "_proximal", f + "_mcp_abd");
    pair(f + "_middle", f + "_pip");
    pair(f + "_distal", f + "_dip");
    pair(f + "_tip", f + "_tip_fixed");
  }
  // These elements use the short finger names, "index" and not "index_finger". All coils come
  // first, then the pad and tip of each finger together.
  const std::vector<std::string> coils{"thumb", "index", "middle", "ring", "pinky"};
  for (const std::string& c : coils) pair(c + "_rx_coil", c + "_rx_coil_fixed");
  for (const std::string& c : coils) {
    pair(c + "_fingerpad_cp", c + "_fingerpad_cp_fixed");
    pair(c + "_fingertip_cp", c + "_fingertip_cp_fixed");
  }
  return out;
}

// Held as a std::string because the helpers take one and the regex iterators walk over its
// iterators.
const std::string kTemplate(kHandUrdfTemplate);

TEST(HandUrdfTemplate, ShapeOrderAndLoading) {
  EXPECT_TRUE(kTemplate.starts_with(
      "<?xml version='1.0' encoding='utf-8'?>\n<robot name=\"right_hand\">\n"));
  EXPECT_TRUE(kTemplate.ends_with("</robot>"));
  EXPECT_EQ(element_order(kTemplate), expected_order());

  kivo::testing::TempDir dir;
  const std::string path = (dir.path() / "hand.urdf").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before load opens it.
  std::ofstream(path) << kTemplate;
  auto chain = algo::UrdfHandChain::load(path);
  ASSERT_TRUE(chain.has_value()) << chain.error();
  // The thumb has five joints whose names do not end in _fixed (three cmc, mcp and ip); every
  // other finger has four (two mcp, pip and dip).
  const std::size_t dofs[] = {5, 4, 4, 4, 4};
  for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(chain->finger_dof(f), dofs[f]);

  // Every origin is in a form the left-hand mirror rewrites.
  auto mirrored = mirror::mirror_urdf_y(kTemplate);
  ASSERT_TRUE(mirrored.has_value()) << mirrored.error();
  // Matches an origin with ten decimals in all six numbers. One still holding a short form such as
  // "0 0 0" would not match, and the count would fall below that of the template.
  static const std::regex rewritten(
      "<origin xyz=\"-?\\d+\\.\\d{10} -?\\d+\\.\\d{10} -?\\d+\\.\\d{10}\" "
      "rpy=\"-?\\d+\\.\\d{10} -?\\d+\\.\\d{10} -?\\d+\\.\\d{10}\" />");
  const auto count = [](const std::string& text, const std::regex& re) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                         std::sregex_iterator());
  };
  const long origins = count(kTemplate, std::regex("<origin"));
  // The fixed number keeps the comparison below from passing with zero matches on both sides.
  EXPECT_EQ(origins, 92);  // 47 joints, 45 visuals
  EXPECT_EQ(count(*mirrored, rewritten), origins);
}

TEST(HandUrdfTemplate, EmptyOverridesGiveTheTemplateBack) {
  auto out = patch_urdf(kHandUrdfTemplate, {}, {});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, kTemplate);
}

TEST(HandUrdfTemplate, PatchEdgeCases) {
  HandModel model = fixture::hand_model();
  // Gives the index finger known bone lengths in millimetres, so the expected strings below can be
  // worked out by hand.
  model.finger(1).bones = {40.0, 20.0, 25.0};
  auto out = patch_urdf_template(model);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const std::string& text = *out;

  EXPECT_TRUE(text.starts_with(
      "<?xml version='1.0' encoding='utf-8'?>\n<robot name=\"right_hand\">\n"));
  EXPECT_EQ(element_order(text), expected_order());
  // The first bone of 40 mm puts the next joint at z = -40 / 1000 = -0.04. The rotation keeps its
  // short "0 0 0" because a triple without an override is not reformatted.
  EXPECT_EQ(origin_in(block(text, "joint", "index_finger_pip")),
            "<origin xyz=\"0.0000000000 0.0000000000 -0.0400000000\" rpy=\"0 0 0\" />");
  // The line is drawn as a cylinder centred on its origin, so a 40 mm bone needs its centre
  // halfway, at z = -0.02, and a length of 0.04. Origin and length have to change together.
  const std::string line = visual_in(block(text, "link", "index_finger_proximal"),
                                     "index_finger_proximal_line");
  EXPECT_EQ(origin_in(line),
            "<origin xyz=\"0.0000000000 0.0000000000 -0.0200000000\" rpy=\"" +
                std::string("0.0000000000 0.0000000000 0.0000000000") + "\" />");
  EXPECT_NE(line.find("<cylinder radius=\"0.0015\" length=\"0.0400000000\" />"), std::string::npos)
      << line;
  // The reverse of the pip joint: here the translation keeps its template text and the rotation is
  // written out.
  EXPECT_EQ(origin_in(block(text, "joint", "thumb_cmc_rot")),
            "<origin xyz=\"0 0 0\" rpy=\"0.0000000000 0.0000000000 0.0000000000\" />");
  EXPECT_EQ(origin_in(block(text, "joint", "thumb_metacarpal_fixed")),
            "<origin xyz=\"0.0400000000 0.0000000000 -0.0290000000\" rpy=\"0.0000000000 "
            "0.0000000000 0.0000000000\" />");
  EXPECT_EQ(origin_in(block(text, "joint", "emf_tx_to_wrist")),
            "<origin xyz=\"0.0000000000 0.0300000000 0.0450000000\" rpy=\"0.1000000000 "
            "-0.1500000000 0.2000000000\" />");
  EXPECT_EQ(origin_in(block(text, "joint", "index_rx_coil_fixed")),
            "<origin xyz=\"0.0000000000 -0.0050000000 0.0050000000\" rpy=\"0.2000000000 "
            "0.1000000000 -0.1000000000\" />");

  // These joints must match the template exactly even though the model differs. That includes
  // index_finger_mcp_flex and index_finger_mcp_abd, which sit before the changed bones. The order
  // check above has already shown that the joints exist, so two placeholders cannot be compared
  // with each other here.
  std::vector<std::string> untouched{"thumb_cmc_flex", "thumb_cmc_abd"};
  for (std::string f : {"index_finger", "middle_finger", "ring_finger", "pinky"}) {
    untouched.push_back(f + "_mcp_flex");
    untouched.push_back(f + "_mcp_abd");
  }
  for (std::string c : {"thumb", "index", "middle", "ring", "pinky"}) {
    untouched.push_back(c + "_fingerpad_cp_fixed");
    untouched.push_back(c + "_fingertip_cp_fixed");
  }
  for (const std::string& j : untouched) {
    EXPECT_EQ(block(text, "joint", j), block(kTemplate, "joint", j)) << j;
  }
}

TEST(HandUrdfTemplate, PalmLines) {
  const std::string template_wrist = block(kTemplate, "link", "wrist");
  // Each case moves the index base and expects the cylinder from the wrist origin to it: centre at
  // half the base vector, length equal to its norm. For (0, 0, -50) mm that is z = -0.025 and
  // length 0.05, with a roll of pi turning +z to point down. A zero vector has no direction, so no
  // line can be derived from it.
  const struct {
    const char* name;
    algo::Vec3 base;  // index finger base, mm
    std::string origin;
    std::string length;  // empty: the template's line
  } cases[] = {
      {"at the wrist origin the line is left alone", {0.0, 0.0, 0.0}, "", ""},
      {"straight below", {0.0, 0.0, -50.0},
       "<origin xyz=\"0.0000000000 0.0000000000 -0.0250000000\" rpy=\"3.1415926536 0.0000000000 "
       "0.0000000000\" />",
       "0.0500000000"},
      {"straight above", {0.0, 0.0, 50.0},
       "<origin xyz=\"0.0000000000 0.0000000000 0.0250000000\" rpy=\"0.0000000000 0.0000000000 "
       "0.0000000000\" />",
       "0.0500000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandModel model = fixture::hand_model();
    model.finger(1).meta_pos = c.base;
    auto out = patch_urdf_template(model);
    ASSERT_TRUE(out.has_value());
    const std::string palm = visual_in(block(*out, "link", "wrist"), "wrist_palm_1");
    if (c.origin.empty()) {
      EXPECT_EQ(palm, visual_in(template_wrist, "wrist_palm_1"));
    } else {
      EXPECT_EQ(origin_in(palm), c.origin);
      EXPECT_NE(palm.find("<cylinder radius=\"0.0015\" length=\"" + c.length + "\" />"),
                std::string::npos)
          << palm;
    }
  }
  // The thumb base (40, 0, -29) mm gives the template's own line.
  auto out = patch_urdf_template(fixture::hand_model());
  ASSERT_TRUE(out.has_value());
  const std::string thumb = visual_in(block(*out, "link", "wrist"), "wrist_palm_0");
  EXPECT_EQ(thumb, visual_in(template_wrist, "wrist_palm_0"));
  // Half of (0.04, 0, -0.029) gives the centre, and the length is sqrt(0.04² + 0.029²) =
  // 0.0494064773. The pitch is atan(40 / 29) = 0.9434881345; with roll and yaw of pi it turns +z
  // towards the thumb base.
  EXPECT_EQ(origin_in(thumb),
            "<origin xyz=\"0.0200000000 0.0000000000 -0.0145000000\" rpy=\"3.1415926536 "
            "0.9434881345 3.1415926536\" />");
  EXPECT_NE(thumb.find("length=\"0.0494064773\""), std::string::npos);
}

TEST(HandUrdfTemplate, PassKeepsEveryOtherByteAndChecksTheDocument) {
  // The comment holds a decoy joint "j" and the CDATA section a decoy origin; neither may be
  // patched. Single quotes, the CRLF and the space in the closing joint tag must survive as well.
  const std::string doc =
      "<?xml version='1.0'?>\n<!DOCTYPE robot [<!ENTITY a \"b\">]>\n<!-- <joint name=\"j\"> -->\n"
      "<robot name='r'>\r\n <joint name=\"j\" type='fixed'><origin  xyz='1 2 3'   />"
      "<![CDATA[<origin/>]]></joint >\n <link name=\"l\"><visual name=\"v\"><geometry>"
      "<cylinder length=\"1\"/></geometry><origin xyz=\"0 0 0\" rpy=\"1 1 1\" a=\"&amp;\"/>"
      "</visual></link></robot>";
  // Overrides just the rotation, which the origin lacks. The result gains an rpy attribute, while
  // xyz keeps the text "1 2 3" and takes on the normal quotes and spacing.
  JointOverrides joints{{"j", {std::nullopt, Triple{0.0, 0.5, 0.0}}}};
  // Keyed by link name and visual name. The cylinder stands before the origin here, so the patch
  // must not depend on their order. The expected cylinder gets radius 0.003 because the input has
  // none, and the rewritten origin drops the extra attribute.
  VisualOverrides visuals{{{"l", "v"}, {Triple{1.0, 0.0, 0.0}, std::nullopt, 0.25}}};
  auto out = patch_urdf(doc, joints, visuals);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out,
            "<?xml version='1.0'?>\n<!DOCTYPE robot [<!ENTITY a \"b\">]>\n<!-- <joint name=\"j\"> "
            "-->\n<robot name='r'>\r\n <joint name=\"j\" type='fixed'><origin xyz=\"1 2 3\" "
            "rpy=\"0.0000000000 0.5000000000 0.0000000000\" /><![CDATA[<origin/>]]></joint >\n "
            "<link name=\"l\"><visual name=\"v\"><geometry><cylinder radius=\"0.003\" "
            "length=\"0.2500000000\" /></geometry><origin xyz=\"1.0000000000 0.0000000000 "
            "0.0000000000\" rpy=\"1 1 1\" /></visual></link></robot>");

  // Byte positions count from zero at the start of the document. In the first case two 7-byte tags
  // precede the end tag, hence byte 14; in the duplicate case the second attribute begins at 13,
  // after "<robot a="1" ".
  const struct {
    const char* doc;
    const char* error;
  } bad[] = {
      {"<robot><joint></robot>",
       "urdf generation failed: XML parse error: end tag </robot> at byte 14 does not match "
       "<joint>"},
      {"<robot><link>", "urdf generation failed: XML parse error: unexpected end of input: <link> "
                        "is not closed"},
      {"</robot>", "urdf generation failed: XML parse error: end tag </robot> at byte 0 closes "
                   "nothing"},
      {"<robot a=\"1\" a=\"2\"/>",
       "urdf generation failed: XML parse error: duplicate attribute 'a' in <robot> at byte 13"},
      {"<robot a=1/>", "urdf generation failed: XML parse error: malformed start tag <robot> at "
                       "byte 0"},
      {"<!-- open", "urdf generation failed: XML parse error: unterminated comment at byte 0"},
      {"<robot>\xff</robot>", "urdf generation failed: UTF-8 error: invalid UTF-8 in output"},
  };
  for (const auto& c : bad) {
    // Both override sets are empty, so these errors show that the document is checked even when
    // there is nothing to patch.
    auto r = patch_urdf(c.doc, {}, {});
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind, CalibrateError::Kind::UrdfGeneration);
  }
}

}  // namespace
}  // namespace kivo::telvar::api
