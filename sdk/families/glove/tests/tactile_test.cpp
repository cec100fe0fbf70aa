// The tactile length check, the zones cache and binary contact.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "sdk/families/glove/handlers/tactile_binary.hpp"
#include "sdk/families/glove/handlers/tactile_shared.hpp"
#include "sdk/families/glove/handlers/tactile_zones_cache.hpp"
#include "sdk/families/glove/handlers/values.hpp"
#include "sdk/families/glove/testing/handler_bed.hpp"
#include "sdk/algorithms/tests/contact_fixture.hpp"

namespace kivo::sdk::families::glove {
namespace {

using namespace std::chrono_literals;
using core::schema::TactileBinary;
using core::schema::TactileResidual;
using core::schema::TactileZones;
using handlers::shared::TactileLenClass;
using log::Level;
using testing::HandlerBed;

constexpr std::string_view kShared = "kivo_sdk::devices::kivo_glove::handlers::shared";

// --- Length checks -------------------------------------------------------------------

std::string legacy_text(std::string_view sn, std::string_view topic, std::string_view id,
                        std::size_t len) {
  // Compared word for word with the log, so a new wording there must be repeated here. This is the
  // text for length 768; the next one serves all other wrong lengths.
  return fmt::format(
      "tactile_len_mismatch: legacy 768 firmware/recording detected; expected 744 (24x31). sn={} "
      "topic={} schema_id={} actual={} — rejecting (not derived/rendered/recorded as new contract)",
      sn, topic, id, len);
}
std::string corrupt_text(std::string_view sn, std::string_view topic, std::string_view id,
                         std::size_t len) {
  return fmt::format(
      "tactile_len_mismatch: corrupt/unsupported tactile length. sn={} topic={} schema_id={} "
      "actual={} expected=744 — rejecting",
      sn, topic, id, len);
}

TEST(TactileLenTest, OneErrorPerChangeOfClass) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    std::vector<std::string> errors;  // "L<len>" legacy, "C<len>" corrupt
  };
  // A recording with the old layout repeats the same wrong length frame after frame; 101 of them
  // may log only once.
  std::vector<std::size_t> many(101, 768);
  // An error marks a change into a bad class. Going back to 744 arms it again, so 744, 768, 744,
  // 768 logs twice. From 768 to 500 the class changes from legacy to corrupt and logs again, while
  // 500 and 0 are both corrupt and share one error.
  const std::vector<Case> cases{
      {"744 first", {744}, {}},
      {"101 legacy", many, {"L768"}},
      {"744 768 744 768", {744, 768, 744, 768}, {"L768", "L768"}},
      {"768 then 500", {768, 500}, {"L768", "C500"}},
      {"500 then 0", {500, 0}, {"C500"}},
      {"empty", {0}, {"C0"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    // The last class is remembered per serial and outlives the case, so a serial used twice could
    // swallow the first error of the next case.
    const std::string sn = fmt::format("GLV1-LEN-{:03}", n++);
    for (std::size_t len : c.lengths) {
      const auto cls = handlers::shared::classify_tactile_len(len);
      // The return value judges each frame by itself: a repeated 768 is refused just the same when
      // nothing is logged for it.
      EXPECT_EQ(handlers::shared::check_tactile_len("tactile", 0x0100, cls, len, sn), len == 744);
    }
    std::vector<std::string> want;
    for (const std::string& e : c.errors) {
      // "C500" splits into the letter that picks the text and the length 500 that goes into it.
      const std::size_t len = std::stoul(e.substr(1));
      want.push_back(e[0] == 'L' ? legacy_text(sn, "tactile", "0x0100", len)
                                 : corrupt_text(sn, "tactile", "0x0100", len));
    }
    std::vector<std::string> got;
    for (const auto& r : capture.records()) {
      EXPECT_EQ(r.level, Level::Error);
      EXPECT_EQ(r.target, kShared);
      got.push_back(r.message);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(TactileLenTest, DevicesAreApartAndTheBinarySchemaPrints) {
  log::ScopedCapture capture;
  for (const char* sn : {"GLV1-LEN-A", "GLV1-LEN-B"}) {
    // The same wrong class on two serials gives two errors, one for each.
    EXPECT_FALSE(handlers::shared::check_tactile_len("tactile_binary", 0x8101,
                                                     TactileLenClass::Legacy768, 768, sn));
  }
  // Two records must exist before the second one is indexed.
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[1].message, legacy_text("GLV1-LEN-B", "tactile_binary", "0x8101", 768));
}

TEST(TactileLenTest, WithErrorLogsOffTheStateStillChanges) {
  {
    log::ScopedCapture off("off");  // the only sink: error records are disabled
    ASSERT_FALSE(log::enabled(Level::Error, kShared));
    // The class is stored although no sink takes the error. If it were stored only together with a
    // logged line, the next call would report a change.
    EXPECT_FALSE(handlers::shared::check_tactile_len("tactile", 0x0100, TactileLenClass::Corrupt,
                                                     5, "GLV1-LEN-OFF"));
  }
  log::ScopedCapture capture;
  // Already Corrupt: no change, nothing to log.
  EXPECT_FALSE(handlers::shared::check_tactile_len("tactile", 0x0100, TactileLenClass::Corrupt, 6,
                                                   "GLV1-LEN-OFF"));
  EXPECT_TRUE(capture.records().empty());
  // Returns whether the class changed; it is Corrupt already, so false.
  EXPECT_FALSE(handlers::shared::note_tactile_len_class("GLV1-LEN-OFF", TactileLenClass::Corrupt));
}

// --- Zones cache ---------------------------------------------------------------------

TactileZones zones(std::uint64_t ts, std::array<std::size_t, 6> lengths = {308, 50, 45, 60, 54, 55}) {
  TactileZones z;
  // The sequence number follows the timestamp, so two records with different times also differ in
  // their headers.
  z.header = {static_cast<std::uint32_t>(ts), ts, "l_wrist"};
  std::vector<float>* v[6] = {&z.palm, &z.thumb, &z.index, &z.middle, &z.ring, &z.pinky};
  for (std::size_t k = 0; k < 6; ++k) {
    v[k]->resize(lengths[k]);
    // Each value names its zone and place: entry 7 of the middle finger, zone 3, is 3007.5.
    // Swapped zones or shifted entries would therefore show, and the half is exact in a float.
    for (std::size_t i = 0; i < lengths[k]; ++i) (*v[k])[i] = static_cast<float>(k * 1000 + i) + 0.5F;
  }
  return z;
}

constexpr std::string_view kZonesTarget = handlers::tactile_zones_cache::kTarget;

// What a point cloud fed by `rx` keeps of the zones cache's values so far.
handlers::tactile_zones_cache::ZonesCache& keep(handlers::tactile_zones_cache::ZonesCache& cache,
                                               hub::HubReceiver& rx) {
  // Takes what is there and never waits, so callers first read the bed's own output to be sure the
  // values have been published. It returns the cache it was given, and the list taken from it
  // lives as long as that cache.
  for (;;) {
    auto item = rx.try_recv();
    if (!item) return cache;
    cache.take(*item);
  }
}

TEST(ZonesCacheTest, AcceptedRecordsAreCachedAndRepublishedUnchanged) {
  HandlerBed bed("GLV1-ZONES-01");
  ASSERT_TRUE(bed.start(&handlers::tactile_zones_cache::spawn));
  // Subscribed before the first record is fed, so that no value is missed.
  auto points = bed.subscribe_output();
  handlers::tactile_zones_cache::ZonesCache cache;
  // One record more than the 64 the cache keeps, which makes the last one push out the first.
  for (std::uint64_t ts = 1; ts <= 65; ++ts) {
    bed.feed_record(zones(ts));
    auto out = bed.next<TactileZones>();
    ASSERT_TRUE(out) << ts;
    // Comparing the encoded bytes covers the header and all six zones in one check.
    EXPECT_EQ(core::payload::postcard_encode(*out), core::payload::postcard_encode(zones(ts)));
  }
  const auto& cached = keep(cache, points).records();
  ASSERT_EQ(cached.size(), 64u);  // the 65th evicted the first
  EXPECT_EQ(cached.front()->header.timestamp_us, 2u);
  EXPECT_EQ(cached.back()->header.timestamp_us, 65u);
}

TEST(ZonesCacheTest, ABadLayoutEmptiesTheDeviceAndLogsOncePerChange) {
  const std::string sn = "GLV1-ZONES-03";
  HandlerBed bed(sn);
  ASSERT_TRUE(bed.start(&handlers::tactile_zones_cache::spawn));
  auto points = bed.subscribe_output();
  handlers::tactile_zones_cache::ZonesCache cache;
  // Only thumb and index differ from the accepted layout: 60 instead of 50 and 54 instead of 45.
  const std::array<std::size_t, 6> legacy{308, 60, 54, 60, 54, 55};
  // A single wrong zone is enough to make a layout corrupt, even when the other five are right.
  const std::array<std::size_t, 6> empty_palm{0, 50, 45, 60, 54, 55};
  bed.feed_record(zones(1));
  bed.feed_record(zones(2));
  bed.feed_record(zones(3, legacy));
  bed.feed_record(zones(4, legacy));
  // Bytes that do not decode have no layout to judge, so they bring a warning and no length error.
  bed.feed({0x05});  // undecodable
  bed.feed_record(zones(5));
  // Only the good ones come out, in order.
  for (std::uint64_t ts : {1, 2, 5}) {
    auto out = bed.next<TactileZones>();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->header.timestamp_us, ts);
  }
  const auto& cached = keep(cache, points).records();
  // This cache learns only what comes through `points`, so the order to empty it travels on the
  // handler's output too, although just the good records come out of `next`.
  ASSERT_EQ(cached.size(), 1u);  // the legacy record dropped 1 and 2
  EXPECT_EQ(cached[0]->header.timestamp_us, 5u);
  bed.feed_record(zones(6, empty_palm));
  bed.feed_record(zones(7));
  // Waiting for record 7 means record 6 was dealt with before it. The bad layout dropped record 5,
  // so one record is left; had it been merely skipped, there would be two.
  ASSERT_TRUE(bed.next<TactileZones>());
  EXPECT_EQ(keep(cache, points).records().size(), 1u);

  const auto errors = bed.messages(Level::Error, kZonesTarget);
  // Three bad records, two errors: record 4 repeats the class of record 3, and record 6 follows a
  // good one with a different class.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], fmt::format("tactile_len_mismatch: legacy 768 TactileZones [308, 60, 54, 60, "
                                   "54, 55], expected [308, 50, 45, 60, 54, 55] (24x31). sn={} "
                                   "topic=tactile_zones schema_id=0x0102 — rejecting (not "
                                   "cached/derived)",
                                   sn));
  EXPECT_EQ(errors[1], fmt::format("tactile_len_mismatch: corrupt/unsupported TactileZones [0, 50, "
                                   "45, 60, 54, 55], expected [308, 50, 45, 60, 54, 55] (24x31). "
                                   "sn={} topic=tactile_zones — rejecting",
                                   sn));
  const auto warnings = bed.messages(Level::Warn, kZonesTarget);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the beginning is compared, as the rest is the decoder's own message.
  EXPECT_TRUE(warnings[0].starts_with("tactile_zones_cache: failed to deserialize TactileZones: "));
}

TEST(ZonesCacheTest, PickPairsBySkeletonTime) {
  const std::string sn = "GLV1-ZONES-04";
  HandlerBed bed(sn);
  ASSERT_TRUE(bed.start(&handlers::tactile_zones_cache::spawn));
  auto points = bed.subscribe_output();
  handlers::tactile_zones_cache::ZonesCache cache;
  // With nothing cached there is no record to fall back on.
  EXPECT_EQ(cache.pick(100), nullptr);
  for (std::uint64_t ts : {0, 100, 200, 300}) bed.feed_record(zones(ts));
  // All four outputs are read first, because the drain that follows does not wait.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(bed.next<TactileZones>());
  keep(cache, points);
  struct Case {
    std::uint64_t skeleton;
    std::uint64_t picked;
  };
  // The pick is the newest record at or before the skeleton's time: 250 takes 200, and an equal
  // time counts, as with 100 and 300. A skeleton at 50 has only the record at time 0 before it,
  // which is not used, so the newest, 300, is taken. A skeleton at time 0 gets the newest as well.
  for (auto [skeleton, picked] : {Case{250, 200}, Case{50, 300}, Case{0, 300}, Case{300, 300},
                                  Case{100, 100}}) {
    auto z = cache.pick(skeleton);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->header.timestamp_us, picked) << skeleton;
  }
}

// --- Binary contact ------------------------------------------------------------------

constexpr std::size_t kCols = 31;
// Row-major over 24 rows of 31 columns: at(10, 11) is 321 and the last taxel, at(23, 30), is 743.
std::size_t at(std::size_t r, std::size_t c) { return r * kCols + c; }

// Scores of 2.0 at the given taxels, 0 elsewhere.
std::vector<float> scores_at(std::initializer_list<std::size_t> hot, float value = 2.0F) {
  std::vector<float> z(744, 0.0F);
  for (std::size_t i : hot) z[i] = value;
  return z;
}

// Feeds the same scores `frames` times and returns the last result. A contact shows from the
// second frame on, so callers that expect one pass 2.
std::vector<float> detect_frames(handlers::tactile_binary::TactileBinaryDetector& d,
                                 const std::vector<float>& z, int frames, float s = 1.0F) {
  std::vector<float> out;
  for (int i = 0; i < frames; ++i) d.detect(z, s, out);
  return out;
}

TEST(BinaryDetectorTest, NeighbourhoodWindows) {
  struct Case {
    const char* name;
    std::vector<std::size_t> raw;
    std::vector<std::size_t> reported;
  };
  const std::size_t a = at(10, 10), b = at(10, 11), c = at(11, 10), d = at(11, 11);
  // The window is 3x3 around the taxel, itself included, and is cut off at the border: 9 taxels
  // inside, 6 on an edge, 4 in a corner. The table puts the limits between 3 and 4 of 9 inside,
  // between 2 and 3 of 6 on an edge and between 1 and 2 of 4 in a corner. In the corner pair the
  // corner has 2 of 4 and passes, while its neighbour on the edge has 2 of 6 and fails.
  const std::vector<Case> cases{
      {"isolated inside", {at(5, 5)}, {}},
      {"2x2 block inside", {a, b, c, d}, {a, b, c, d}},
      {"corner with its neighbour: corner passes, edge fails", {at(0, 0), at(0, 1)}, {at(0, 0)}},
      {"corner alone", {at(0, 0)}, {}},
      {"3 on an edge: the edge pair passes, the inner one (3 of 9) fails",
       {at(0, 10), at(0, 11), at(1, 10)},
       {at(0, 10), at(0, 11)}},
      {"last corner pair", {at(23, 30), at(22, 30)}, {at(23, 30)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new detector for each case, since streaks from the case before would count.
    handlers::tactile_binary::TactileBinaryDetector det(std::vector<float>(744, 1.0F), 1.0F);
    std::vector<float> z(744, 0.0F);
    for (std::size_t i : k.raw) z[i] = 2.0F;
    const auto out = detect_frames(det, z, 2);
    std::vector<std::size_t> got;
    for (std::size_t i = 0; i < 744; ++i) {
      if (out[i] == 1.0F) {
        got.push_back(i);
      } else {
        // Without negative scores the output knows only 0 and 1, so a fraction would be an error
        // too.
        EXPECT_EQ(out[i], 0.0F);
      }
    }
    // `got` is collected in ascending index order, so the expected taxels are sorted to match.
    std::vector<std::size_t> want = k.reported;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(BinaryDetectorTest, DebounceAndSaturation) {
  const std::size_t a = at(4, 4);
  // A 2x2 block gives taxel `a` 4 of its 9 neighbours, enough for the window, so the streak alone
  // decides what follows.
  const auto block = scores_at({a, at(4, 5), at(5, 4), at(5, 5)});
  const auto none = scores_at({});
  handlers::tactile_binary::TactileBinaryDetector det(std::vector<float>(744, 1.0F), 1.0F);
  std::vector<float> out;
  // Present in frames 1 to 3: reported in 2 and 3, released in 4.
  const std::vector<std::pair<const std::vector<float>*, float>> frames{
      {&block, 0.0F}, {&block, 1.0F}, {&block, 1.0F}, {&none, 0.0F}, {&block, 0.0F}, {&none, 0.0F}};
  for (std::size_t f = 0; f < frames.size(); ++f) {
    // The contact returns in frame 5 and still reads 0: the empty frame 4 set the streak back, and
    // two frames in a row are needed again.
    det.detect(*frames[f].first, 1.0F, out);
    EXPECT_EQ(out[a], frames[f].second) << "frame " << f + 1;
  }
  // 300 frames in a row: the streak saturates and the contact stays.
  for (int i = 0; i < 300; ++i) det.detect(block, 1.0F, out);
  EXPECT_EQ(out[a], 1.0F);
  // After 300 frames of contact the next one would read 1 again. It reads 0 because the reset
  // makes it the first frame of a new streak.
  det.reset_streaks();
  det.detect(block, 1.0F, out);
  EXPECT_EQ(out[a], 0.0F);
}

TEST(BinaryDetectorTest, ThresholdScaleSensitivityAndSpecialScores) {
  struct Case {
    const char* name;
    float threshold;
    float thr_scale;
    // Goes through effective_sensitivity before the detector sees it, which is where the limits of
    // 0.5 and 3 apply.
    float sensitivity;  // as the parameter holds it
    float score;
    float out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A score must be strictly above threshold * thr_scale / sensitivity. Sensitivity 2 gives 0.5;
  // 10 is limited to 3 and gives 0.333, between 0.33 and 0.34; 0.1 is raised to 0.5 and gives 2.0;
  // a user scale of 2 also gives 2.0. An infinite threshold stays infinite when divided by 3, so
  // even 1e30 is no contact. A negative score becomes -1 without any comparison, and a NaN score
  // reads 0.
  const std::vector<Case> cases{
      {"above", 1.0F, 1.0F, 1.0F, 1.01F, 1.0F},
      {"equal is no contact", 1.0F, 1.0F, 1.0F, 1.0F, 0.0F},
      {"zero against zero", 0.0F, 1.0F, 1.0F, 0.0F, 0.0F},
      {"sensitivity 2 halves", 1.0F, 1.0F, 2.0F, 0.51F, 1.0F},
      {"sensitivity 2, below half", 1.0F, 1.0F, 2.0F, 0.49F, 0.0F},
      {"10 is used as 3", 1.0F, 1.0F, 10.0F, 0.34F, 1.0F},
      {"10 is used as 3, below", 1.0F, 1.0F, 10.0F, 0.33F, 0.0F},
      {"0.1 is used as 0.5", 1.0F, 1.0F, 0.1F, 2.01F, 1.0F},
      {"0.1 is used as 0.5, below", 1.0F, 1.0F, 0.1F, 1.99F, 0.0F},
      {"NaN sensitivity is 1", 1.0F, 1.0F, nan, 1.01F, 1.0F},
      {"user scale 2 doubles", 1.0F, 2.0F, 1.0F, 1.99F, 0.0F},
      {"user scale 2, above", 1.0F, 2.0F, 1.0F, 2.01F, 1.0F},
      {"infinite threshold", inf, 1.0F, 3.0F, 1e30F, 0.0F},
      {"negative score", 0.0F, 1.0F, 1.0F, -1.0F, -1.0F},
      {"NaN score", 0.0F, 1.0F, 1.0F, nan, 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handlers::tactile_binary::TactileBinaryDetector det(std::vector<float>(744, c.threshold),
                                                        c.thr_scale);
    // A whole 2x2 block carries the score, so the window passes.
    const auto z = scores_at({at(7, 7), at(7, 8), at(8, 7), at(8, 8)}, c.score);
    // `detect` is given a sensitivity already within its limits. Two frames fill the streak, so a
    // 0 can come only from the threshold.
    const auto out =
        detect_frames(det, z, 2, handlers::tactile_binary::effective_sensitivity(c.sensitivity));
    EXPECT_EQ(out[at(7, 7)], c.out);
  }
}

// A model directory for the bed's user with thresholds `z`.
std::filesystem::path write_model_for(HandlerBed& bed, std::vector<std::string> args) {
  auto dir = algorithms::contact_baseline::model_dir(bed.store());
  EXPECT_TRUE(dir);
  // Callers write the model before they start the handler, which reads its calibration at the
  // start and not with the first value.
  algorithms::testing::write_contact_model(*dir, args);
  return *dir;
}

// The residual handler's value for frame `seq`: the scores ride with it.
handlers::ResidualValue residual(std::uint32_t seq, std::vector<float> z) {
  handlers::ResidualValue v;
  v.residual.header = {seq, 1000u + seq, "tactile"};
  // The residual itself is all zeros, so a contact in the output can have come only from the
  // scores.
  v.residual.data.assign(744, 0.0F);
  v.scores = std::move(z);
  return v;
}

TEST(BinaryHandlerTest, ComputesOnceOnTheNewestScoresOfQueuedTriggers) {
  const std::string sn = "GLV1-BIN-01";
  HandlerBed bed(sn);
  write_model_for(bed, {"--z", "1.0"});
  const auto block = scores_at({at(2, 2), at(2, 3), at(3, 2), at(3, 3)});
  // Ten values queued before the handler runs; queued as on a task of its own.
  for (int i = 0; i < 10; ++i) bed.feed_value(residual(1, block));
  // On a task of its own the handler finds all ten values waiting and computes for the newest
  // alone.
  ASSERT_TRUE(bed.start(&handlers::tactile_binary::spawn, hub::HandlerRun::OwnTask));
  auto first = bed.next<TactileBinary>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.seq, 1u);
  EXPECT_EQ(first->header.timestamp_us, 1001u);
  EXPECT_EQ(first->header.frame_id, "tactile");
  EXPECT_EQ(first->data[at(2, 2)], 0.0F);  // first frame of the contact
  bed.feed_value(residual(2, block));
  // Had more than one of the ten been computed, the next output would still carry seq 1. The
  // contact now shows because this is the second frame of the streak.
  auto second = bed.next<TactileBinary>();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.seq, 2u);  // the ten values made one output
  EXPECT_EQ(second->data[at(2, 2)], 1.0F);

  // A score record of the wrong length is skipped, with the length error.
  bed.feed_value(residual(3, std::vector<float>(768, 0.0F)));
  EXPECT_TRUE(bed.logged(Level::Error, kShared, legacy_text(sn, "tactile_binary", "0x8101", 768)));
  // Fed only after the error was seen, so the bad value was judged by itself and not skipped in
  // favour of this one.
  bed.feed_value(residual(4, block));
  auto third = bed.next<TactileBinary>();
  ASSERT_TRUE(third);
  // Seq 4 directly after seq 2: the value with 768 scores left no output behind.
  EXPECT_EQ(third->header.seq, 4u);
  bed.close_upstream();
  EXPECT_TRUE(bed.output_closes());
  EXPECT_TRUE(bed.logged(Level::Debug, handlers::tactile_binary::kTarget,
                         "tactile_binary handler: source closed"));
}

TEST(BinaryHandlerTest, SensitivityParameterIsReadEveryTenthFrame) {
  const std::string sn = "GLV1-BIN-02";
  HandlerBed bed(sn);
  write_model_for(bed, {"--z", "1.0"});
  ASSERT_TRUE(bed.start(&handlers::tactile_binary::spawn));
  // Scores of 0.6: contact only at sensitivity 2 or more.
  const auto block = scores_at({at(9, 9), at(9, 10), at(10, 9), at(10, 10)}, 0.6F);
  auto frame = [&](std::uint32_t seq) {
    bed.feed_value(residual(seq, block));
    auto out = bed.next<TactileBinary>();
    EXPECT_TRUE(out);
    // The sequence numbers in this test start at 1, so the 0 that stands for a missing output can
    // never match.
    EXPECT_EQ(out ? out->header.seq : 0u, seq);
    // -2 is outside the outputs -1, 0 and 1, so a missing output cannot pass for a contact state.
    return out ? out->data[at(9, 9)] : -2.0F;
  };
  struct Case {
    const char* name;
    std::optional<ParamValue> value;
    float contact;  // from the second frame under it
  };
  // The model's threshold is 1.0, so the score of 0.6 needs a limit below it: 2 gives 0.5 and 10,
  // used as 3, gives 0.333, while 0.1, used as 0.5, gives 2.0. Text and a boolean go back to
  // sensitivity 1. The text case follows one with contact, which shows that the earlier value is
  // not kept.
  const std::vector<Case> cases{
      {"none", std::nullopt, 0.0F},        {"2.0", ParamValue(2.0), 1.0F},
      {"integer 2", ParamValue(2), 1.0F},   {"text", ParamValue("2.0"), 0.0F},
      {"boolean", ParamValue(true), 0.0F},  {"0.1", ParamValue(0.1), 0.0F},
      {"10.0", ParamValue(10.0), 1.0F},
  };
  std::uint32_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As the user's parameter file holds it: text or a boolean counts as unset.
    if (c.value) {
      ASSERT_TRUE(bed.store().adopt_saved_value(HandlerBed::kUser,
                                                "algorithms.tactile_binary.sensitivity", *c.value));
    }
    // The parameter takes effect within ten frames: run ten, then look.
    for (int i = 0; i < 10; ++i) (void)frame(++seq);
    // If the new value is read as late as the tenth frame, this is the second frame under it, just
    // what a contact needs.
    EXPECT_EQ(frame(++seq), c.contact);
  }
}

TEST(BinaryHandlerTest, FailClosedUntilAReloadAndStreaksRestart) {
  const std::string sn = "GLV1-BIN-03";
  HandlerBed bed(sn);
  const auto dir = write_model_for(bed, {"--z", "1.0", "--field", "z_threshold=len768"});
  // The start succeeds with a calibration of the wrong length; the error is logged before any
  // value has been fed.
  ASSERT_TRUE(bed.start(&handlers::tactile_binary::spawn));
  EXPECT_TRUE(bed.logged(
      Level::Error, handlers::tactile_binary::kTarget,
      fmt::format("tactile_binary: contact calibration INCOMPATIBLE for sn={}: Internal error: "
                  "contact_baseline: z_threshold length 768 != 744; expected 744-dim (24x31). "
                  "Fail-closed: NOT publishing binary until a 744-dim contact model is provided "
                  "(no all-zero 'no contact' output).",
                  sn)));
  const auto block = scores_at({at(12, 12), at(12, 13), at(13, 12), at(13, 13)});
  // A good model, its weights newer than the broken one's.
  std::filesystem::remove_all(dir);
  algorithms::testing::write_contact_model(dir, {"--z", "1.0"});
  // Moved 5 seconds ahead on both files, since files written shortly after one another may have
  // times too close to tell apart.
  const auto later = std::filesystem::last_write_time(dir / "contact.safetensors") + 5s;
  std::filesystem::last_write_time(dir / "contact.safetensors", later);
  std::filesystem::last_write_time(dir / "contact.npz", later);
  // Nothing is published until the watch, checking on every 30th processed
  // trigger, reloads; how many triggers that takes depends on how many the
  // handler drained, so feed until the output comes.
  std::optional<TactileBinary> out;
  for (std::uint32_t seq = 1; seq <= 300 && !out; ++seq) {
    bed.feed_value(residual(seq, block));
    // A short wait, because silence is the expected answer until the reload; then the next value
    // is fed.
    out = bed.next<TactileBinary>(20ms);
  }
  ASSERT_TRUE(out);
  // The block was present in the values before this one too. Had the streak been counted while
  // nothing was published, this first output could already show the contact.
  EXPECT_EQ(out->data[at(12, 12)], 0.0F);  // streaks start over
  EXPECT_TRUE(bed.logged(Level::Info, handlers::tactile_binary::kTarget,
                         fmt::format("tactile_binary: reloaded calibration for sn={} from "
                                     "Some(\"{}\")",
                                     sn, dir.string())));
}

TEST(BinaryHandlerTest, NoModelShowsNoContact) {
  const std::string sn = "GLV1-BIN-04";
  HandlerBed bed(sn);
  ASSERT_TRUE(bed.start(&handlers::tactile_binary::spawn));
  // A full 2x2 block with scores of a million, so neither the window nor a weak score can be the
  // reason for reading 0.
  auto z = scores_at({at(1, 1), at(1, 2), at(2, 1), at(2, 2)}, 1e6F);
  // The mark for a negative reading comes through without a model as well.
  z[5] = -1.0F;
  // Three frames, one more than the streak needs, so the delay at the start of a contact does not
  // explain the zeros either.
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    bed.feed_value(residual(seq, z));
    auto out = bed.next<TactileBinary>();
    ASSERT_TRUE(out);
    for (std::size_t i = 0; i < 744; ++i) ASSERT_EQ(out->data[i], i == 5 ? -1.0F : 0.0F) << i;
  }
}

}  // namespace
}  // namespace kivo::sdk::families::glove
