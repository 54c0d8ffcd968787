/*
 * Sorts the object keys a run or check came across and words them as Spanish sentences for a
 * destination's report. Add fills the key lists of an Uncovered object, and Text later reads them
 * without changing them. CheckedText builds a similar sentence straight from a held report and
 * uses no Uncovered state. Both texts get their breakdown by kind from Kinds and their shortened
 * key list from NameKeys, then choose singular or plural wording from the counts.
 */
#include "agent/internal/jobs/uncovered.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "agent/internal/jobs/runner.h"

namespace vel::jobs {

// Seven keys give the first five, separated by commas, then " y 2 más"; an empty list gives "".
std::string NameKeys(const std::vector<std::string>& keys) {
  std::string text;
  for (size_t i = 0; i < keys.size() && i < kKeysNamed; ++i) text += (i == 0 ? "" : ", ") + keys[i];
  if (keys.size() > kKeysNamed) text += fmt::format(" y {} más", keys.size() - kKeysNamed);
  return text;
}

// A failed key goes into two lists, so failed_ is always part of hidden_ and covered_ together,
// which the subtraction in Text relies on. Duplicates are not filtered here: a key added twice is
// counted twice.
void Uncovered::Add(const std::string& key, bool under_marker, const Error& failed) {
  (under_marker ? hidden_ : covered_).push_back(key);
  if (!failed) return;
  failed_.push_back(key);
  if (!failure_) failure_ = failed;
}

namespace {

// "2 chunks y 1 punto" for the keys of the machine `machine_id`.
std::string Kinds(std::string_view machine_id, const std::vector<std::string>& keys) {
  // Singular and plural of each kind, in the order they are told.
  struct Kind {
    std::string_view one, many;
  };
  // An empty plural marks a kind told with the article "la" and no number. The addresses of these
  // constants serve as the map keys below.
  static constexpr Kind kChunk{"chunk", "chunks"}, kPoint{"punto", "puntos"},
      kShard{"parte de un punto", "partes de puntos"}, kKeyFile{"copia del fichero de claves", ""},
      kIdentity{"identidad del destino", ""}, kOther{"otro objeto", "otros objetos"};
  const std::string chunks = api::Fn.ChunkPrefix(machine_id);
  const std::string manifests = layout::ManifestPrefix(machine_id);
  std::map<const Kind*, int> counts;
  for (const std::string& key : keys) {
    const Kind* kind = &kOther;
    if (key.starts_with(chunks)) {
      // The tests run in order: a key with a manifest time of 0 or more is a point, and only the
      // remaining keys under the manifest prefix count as shards.
      kind = &kChunk;
    } else if (api::ManifestTime(machine_id, key) >= 0) {
      kind = &kPoint;
    } else if (key.starts_with(manifests)) {
      kind = &kShard;
    } else if (key == KeyFileCopyKey(machine_id)) {
      kind = &kKeyFile;
    } else if (key == DestinationIdentityKey(machine_id)) {
      kind = &kIdentity;
    }
    counts[kind]++;
  }
  std::vector<std::string> parts;
  // The map is ordered by address, so this list fixes the order of the text.
  for (const Kind* kind : {&kChunk, &kPoint, &kShard, &kKeyFile, &kIdentity, &kOther}) {
    auto it = counts.find(kind);
    if (it == counts.end()) continue;
    if (kind->many.empty()) {
      parts.push_back(fmt::format("la {}", kind->one));
    } else {
      parts.push_back(fmt::format("{} {}", it->second, it->second == 1 ? kind->one : kind->many));
    }
  }
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Three parts read "a, b y c"; two read "a y b".
    text += (i == 0 ? "" : i + 1 == parts.size() ? " y " : ", ") + parts[i];
  }
  return text;
}

}  // namespace

std::string CheckedText(std::string_view machine_id, const api::HeldReport& r) {
  if (r.Found.empty()) return "";
  std::vector<std::string> all, lost;
  for (const api::Damage& d : r.Found) {
    all.push_back(d.key);
    // Counts as lost when no source is named or when storing it again failed.
    if (d.from.empty() || d.not_stored) lost.push_back(d.key);
  }
  const bool one = all.size() == 1;
  std::string text = fmt::format(
      "la verificación encontró {} ({}: {})",
      one ? std::string("1 objeto ausente o dañado") : fmt::format("{} objetos ausentes o dañados", all.size()),
      Kinds(machine_id, all), NameKeys(all));
  if (lost.empty()) {
    return text +
           (one ? ", y se ha vuelto a guardar desde otro destino" : ", y se han vuelto a guardar desde otro destino");
  }
  // With 3 found and 1 lost this says "2 de 3"; when all are lost it is left out.
  if (lost.size() < all.size()) {
    text += fmt::format("; se han vuelto a guardar {} de {} desde otro destino", all.size() - lost.size(), all.size());
  }
  text += lost.size() == 1 ? fmt::format("; {} no se pudo volver a guardar", NameKeys(lost))
                           : fmt::format("; {} no se pudieron volver a guardar", NameKeys(lost));
  // Reached only when some object was lost, since the full recovery case has returned above.
  const size_t points = r.DamagedPoints.size();
  if (points > 0) {
    text += points == 1 ? ". 1 punto no se puede restaurar entero desde este destino"
                        : fmt::format(". {} puntos no se pueden restaurar enteros desde este destino", points);
  }
  return text;
}

std::string Uncovered::Text(std::string_view machine_id) const {
  if (empty()) return "";
  std::vector<std::string> found;
  if (!hidden_.empty()) {
    found.push_back(fmt::format(
        "{} tras marcas de borrado ({}: {})",
        hidden_.size() == 1 ? std::string("1 objeto oculto") : fmt::format("{} objetos ocultos", hidden_.size()),
        Kinds(machine_id, hidden_), NameKeys(hidden_)));
  }
  if (!covered_.empty()) {
    found.push_back(
        fmt::format("{} con su versión más reciente dañada o escrita encima ({}: {})",
                    covered_.size() == 1 ? std::string("1 objeto") : fmt::format("{} objetos", covered_.size()),
                    Kinds(machine_id, covered_), NameKeys(covered_)));
  }
  const size_t total = hidden_.size() + covered_.size();
  const bool one = total == 1;
  std::string text =
      fmt::format("esta copia encontró {}: alguien con las claves de este destino {}. El bucket conservó {}",
                  fmt::join(found, " y "), one ? "lo borró o lo sobrescribió" : "los borró o los sobrescribió",
                  one ? "su versión buena" : "sus versiones buenas");
  if (failed_.empty()) return text + (one ? ", y se ha vuelto a guardar" : ", y se han vuelto a guardar");
  // No keys are listed here, as the clauses above already named them.
  if (failed_.size() == total) {
    return text + fmt::format(", pero no se {} volver a guardar: {}", one ? "pudo" : "pudieron", failure_.text());
  }
  // With 3 found and 1 failed: "2 de 3, pero no 1", then the failed key and the first failure's
  // reason.
  return text + fmt::format("; se han vuelto a guardar {} de {}, pero no {} ({}): {}", total - failed_.size(), total,
                            failed_.size() == 1 ? "1" : fmt::format("{}", failed_.size()), NameKeys(failed_),
                            failure_.text());
}

}  // namespace vel::jobs
