// Seeding plans and stream positions; see seeding.h for the contract.
#include "core/seeding.h"

#include <algorithm>
#include <string>

#include "core/json_helpers.h"

namespace qv::core {
namespace {

// Absent text members read as the empty text.
std::string_view textOf(const json::Value& entry, std::string_view key) { return getStr(entry, key).value_or(""); }

// Tells an absent text from an empty one, which textOf cannot.
bool hasText(const json::Value& entry, std::string_view key) { return getStr(entry, key).has_value(); }

int64_t genOf(const json::Value& entry) { return getInt(entry, "gen").value_or(0); }

// x sorts after y: at the first differing byte x is larger, or y is a proper
// prefix of x. string_view compares bytes as unsigned char.
bool sortsAfter(std::string_view x, std::string_view y) { return x > y; }

// The shared empty array gives the returned reference something lasting to refer to when the
// member is missing.
const json::Array& arrayMember(const json::Value& v, std::string_view key) {
  static const json::Array kEmpty;
  const json::Array* a = getArr(v, key);
  return a != nullptr ? *a : kEmpty;
}

json::Value step(const json::Value& entry, const char* kind) {
  json::Object s;
  s.append("name", json::Value(std::string(textOf(entry, "object"))));
  s.append("kind", json::Value(kind));
  const json::Value* sorted = entry.find("sorted");
  // The member is written only when true, so a step without it is not sorted.
  if (sorted != nullptr && sorted->isBool() && sorted->asBool()) s.append("sorted", json::Value(true));
  return json::Value(std::move(s));
}

// Tries three routes, cheapest first: deltas alone, checkpoints then deltas, and a full seed
// followed by what is newer. The first two need a watermark. An empty plan means either that the
// replica is current or that the manifest offers no route, so callers cannot tell these apart from
// the plan.
json::Value buildPlan(const json::Value& man, std::optional<std::string_view> wm) {
  json::Array plan;
  if (!man.isObject()) return json::Value(std::move(plan));
  const json::Array& deltas = arrayMember(man, "deltas");
  const json::Array& checkpoints = arrayMember(man, "checkpoints");
  const json::Value* full = nullptr;
  // A "base" member takes precedence over "full" merely by being present: if it is not an object,
  // "full" is not tried and no full seed is available.
  if (const json::Value* base = man.find("base")) {
    if (base->isObject()) full = base;
  } else if (const json::Value* f = man.find("full"); f != nullptr && f->isObject()) {
    full = f;
  }

  std::vector<const json::Value*> applicable;
  for (const auto& d : deltas) {
    // Cutoffs compare byte by byte as text, so "10" sorts before "9"; only texts of one width
    // order like numbers. A delta whose cutoff equals the watermark is already applied and is left
    // out.
    if (!wm || (d.isObject() && sortsAfter(textOf(d, "cutoff"), *wm))) applicable.push_back(&d);
  }

  const json::Value* gc = man.find("gc_watermark");
  // A collection mark later than the watermark rules out continuing, and only the full route
  // remains. An equal mark still allows it, and so does one that is absent or not text.
  bool can_continue = wm && (gc == nullptr || !gc->isString() || !sortsAfter(gc->asString(), *wm));
  if (can_continue) {
    std::string_view reference;
    if (!applicable.empty()) {
      // Only the first delta is checked for a join with the watermark; the later ones are taken in
      // manifest order as following on. Watermark "05" and deltas "04" to "06" and "06" to "08"
      // give two delta steps.
      reference = textOf(*applicable.front(), "prev_cutoff");
    } else {
      // No delta is newer, so the full's cutoff decides. At watermark "05" a cutoff of "05" gives
      // an empty plan below, while "07" means data is missing and the checkpoints are tried.
      if (full == nullptr || !hasText(*full, "cutoff")) return json::Value(std::move(plan));
      reference = textOf(*full, "cutoff");
    }
    if (!sortsAfter(reference, *wm)) {
      for (const auto* d : applicable) plan.push_back(step(*d, "delta"));
      return json::Value(std::move(plan));
    }
    // Checkpoints can bridge the gap only if the first begins at or before the watermark. Those
    // ending at or before it are skipped, and the deltas come after them.
    if (!checkpoints.empty() && !sortsAfter(textOf(checkpoints.front(), "lower"), *wm)) {
      for (const auto& c : checkpoints) {
        if (sortsAfter(textOf(c, "cutoff"), *wm)) plan.push_back(step(c, "checkpoint"));
      }
      for (const auto* d : applicable) plan.push_back(step(*d, "delta"));
      return json::Value(std::move(plan));
    }
  }

  if (full == nullptr) return json::Value(std::move(plan));
  // From here generations decide instead of cutoffs, and a missing one reads as 0. A full of
  // generation 4 with checkpoints 3 and 5 and deltas 4 and 6 gives full, checkpoint 5, delta 6.
  int64_t g = genOf(*full);
  plan.push_back(step(*full, "full"));
  for (const auto& c : checkpoints) {
    if (genOf(c) > g) plan.push_back(step(c, "checkpoint"));
  }
  for (const auto& d : deltas) {
    if (genOf(d) > g) plan.push_back(step(d, "delta"));
  }
  return json::Value(std::move(plan));
}

int64_t intOr(const json::Value& obj, std::string_view key, int64_t fallback) {
  return getInt(obj, key).value_or(fallback);
}

}  // namespace

Result<json::Value, Error> planFromManifest(const json::Value& manifest, std::optional<std::string_view> watermark) {
  return guardAlloc([&] { return buildPlan(manifest, watermark); });
}

Result<json::Value, Error> checkpointStep(const json::Value& entry) {
  return guardAlloc([&] { return step(entry, "checkpoint"); });
}

Result<json::Value, Error> deltaStep(const json::Value& entry) {
  return guardAlloc([&] { return step(entry, "delta"); });
}

// True only for a plan with a full step whose snapshot lies strictly behind the stored position:
// cutoff_seq 90 against stored 100 is true, 100 against 100 is false. A missing or non-positive
// cutoff_seq answers false.
bool fullPredatesReplica(const json::Value& manifest, const json::Value& plan, int64_t stored) {
  if (!plan.isArray()) return false;
  bool has_full = std::any_of(plan.asArray().begin(), plan.asArray().end(),
                              [](const json::Value& s) { return textOf(s, "kind") == "full" && hasText(s, "kind"); });
  if (!has_full || !manifest.isObject()) return false;
  const json::Value* cut = manifest.find("cutoff_seq");
  if (cut == nullptr || !cut->isInt() || cut->asInt() <= 0) return false;
  if (!hasText(manifest, "cdc_stream")) return false;
  return cut->asInt() < stored;
}

bool streamHasGap(int64_t first_seq, int64_t stored, int64_t last_seq) {
  if (stored == 0) return true;
  // The next message needed is stored + 1. With first_seq 10, stored 9 continues without loss,
  // while stored 8 has lost message 9.
  if (first_seq > 0 && stored < first_seq - 1) return true;
  // A negative last_seq means unknown and turns this test off. Otherwise a stored position past
  // the end of the stream counts as a gap.
  return last_seq >= 0 && stored > last_seq;
}

Result<json::Value, Error> scopeSeeding(const json::Value& streams, const json::Value& tables) {
  return guardAlloc([&] {
    json::Array gapped;
    std::vector<std::string_view> gapped_names;
    if (streams.isObject()) {
      for (const auto& m : streams.asObject()) {
        // A stream is gapped until shown otherwise: an entry that is no object or has no integer
        // "stored" stays so. The fallbacks 0 and -1 switch off the bound that is missing.
        bool gap = true;
        if (m.value.isObject()) {
          const json::Value* stored = m.value.find("stored");
          if (stored != nullptr && stored->isInt()) {
            gap = streamHasGap(intOr(m.value, "firstSeq", 0), stored->asInt(), intOr(m.value, "lastSeq", -1));
          }
        }
        if (gap) {
          gapped.emplace_back(m.key);
          gapped_names.push_back(m.key);
        }
      }
    }
    auto isGapped = [&](std::string_view s) {
      return std::find(gapped_names.begin(), gapped_names.end(), s) != gapped_names.end();
    };
    json::Array to_seed;
    if (tables.isObject()) {
      for (const auto& m : tables.asObject()) {
        const json::Value* seeded = m.value.find("seeded");
        bool is_seeded = seeded != nullptr && seeded->isBool() && seeded->asBool();
        std::string_view shared = textOf(m.value, "sharedRoute");
        // A table is seeded again if it was never marked seeded or if either of its routes is
        // gapped. A route that names no entry in `streams` does not force seeding by itself.
        if (!is_seeded || isGapped(textOf(m.value, "route")) || (!shared.empty() && isGapped(shared))) {
          to_seed.emplace_back(m.key);
        }
      }
    }
    json::Object out;
    out.append("gapped", json::Value(std::move(gapped)));
    out.append("tablesToSeed", json::Value(std::move(to_seed)));
    return json::Value(std::move(out));
  });
}

Resume streamResume(const std::vector<std::optional<int64_t>>& cuts, int64_t stored, int64_t first_seq) {
  if (cuts.empty()) return {stored, false};
  // Below 2, first_seq means nothing is missing from the front of the stream. A stored position
  // that still joins the stream is kept, and the cuts do not matter.
  if (stored > 0 && (first_seq < 2 || stored >= first_seq - 1)) return {stored, false};
  std::optional<int64_t> smallest;
  for (const auto& cut : cuts) {
    if (first_seq < 2) {
      if (!cut) return {stored, false};
    } else if (!cut || *cut < first_seq - 1) {
      return {stored, true};
    }
    if (!smallest || *cut < *smallest) smallest = *cut;
  }
  // The smallest cut is taken because a later start would skip messages that its table still
  // needs. Stored 5, first_seq 10 and cuts 12 and 15 resume at 12. `smallest` is set here, since
  // `cuts` is not empty and each pass that does not return sets it.
  return {std::max(stored, *smallest), false};
}

Result<json::Value, Error> resumeJson(const Resume& resume) {
  return guardAlloc([&] {
    json::Object out;
    out.append("to", json::Value(static_cast<long long>(resume.to)));
    out.append("blocked", json::Value(resume.blocked));
    return json::Value(std::move(out));
  });
}

// Moves to the end of the stream only when nothing is pending, unacknowledged or delivered beyond
// pos: pos 10, first_seq 11, last_seq 15 and zero counts give 15. A first_seq of 12 would mean
// message 11 is gone, so pos stays. Comparing with pos + 1 avoids first_seq - 1, which would wrap
// at 0 in unsigned arithmetic.
uint64_t caughtUpPosition(uint64_t pos, uint64_t first_seq, uint64_t last_seq, uint64_t num_pending,
                          uint64_t num_ack_pending, uint64_t delivered_count, uint64_t delivered) {
  bool caught_up = last_seq > pos && first_seq <= pos + 1 && num_pending == 0 && num_ack_pending == 0 &&
                   (delivered_count == 0 || delivered <= pos);
  return caught_up ? last_seq : pos;
}

int64_t advancePosition(int64_t stored, const json::Value& batch) {
  int64_t best = stored;
  if (!batch.isArray()) return best;
  // Takes the maximum, so the order of the batch does not matter and the position does not move
  // back. Entries that are not integers count as 0: stored 7 with [5, 9, "x"] gives 9.
  for (const auto& e : batch.asArray()) best = std::max(best, e.isInt() ? e.asInt() : int64_t{0});
  return best;
}

}  // namespace qv::core
