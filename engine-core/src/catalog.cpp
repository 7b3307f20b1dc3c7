/*
 * Finds models on disk, describes them, checks their files and suggests names when a lookup fails.
 * A model is a subdirectory holding either manifest.toml or ensemble.toml; one with both is
 * ambiguous, so listing skips it and verify_model returns an error. Listing is lenient: a bad
 * entry is logged and the scan goes on. Verification stops at the first problem, and a wrong size
 * or digest is a successful Result whose status names the mismatch, while an Error means the check
 * itself could not be carried out. An id has to pass validate_model_id before it is joined to a
 * path, as verify_model does.
 */
#include "zembrel/core/catalog.h"

#include <algorithm>

#include "zembrel/core/asset_file.h"
#include "zembrel/core/hash.h"
#include "zembrel/types/audio_ensemble.h"
#include "zembrel/types/log.h"
#include "zembrel/types/manifest.h"
#include "zembrel/types/text.h"
#include "zembrel/types/text_file.h"

namespace zembrel {
namespace {

constexpr std::string_view kCatalogTarget = "engine_dispatch::core::catalog";

Error traversal(std::string_view what, std::string_view id) {
  return Error::of(ErrorKind::PathTraversal, "model_id: " + std::string(what) + ": '" + std::string(id) + "'");
}

void warn(std::string text) { ZEMBREL_WARN(kCatalogTarget, log_message(std::move(text))); }

ModelInfo model_info(const std::string& directory_name, const ModelManifest& manifest) {
  ModelInfo info;
  // verify_model looks a model up by its directory name, so that name is reported as the id. The
  // manifest's own id steps in only when the name is not valid UTF-8.
  info.id = is_valid_utf8(directory_name) ? directory_name : manifest.id;
  info.model_type = derive_model_type(manifest.preprocess, manifest.postprocess, manifest.subtype);
  info.is_default = manifest.is_default;
  info.version = manifest.version;
  info.description = manifest.description;
  info.onnx_sha256 = manifest.onnx_sha256;
  info.onnx_size_bytes = manifest.onnx_size_bytes;
  info.embedding_version = manifest.embedding_version;
  info.embedding_dim = manifest.embedding_dim;
  info.metric = manifest.embedding_metric;
  // For other postprocess methods info.normalized keeps the default that ModelInfo gives it.
  if (const auto* embedding = manifest.postprocess.get_if<PostprocessMethod::Embedding>())
    info.normalized = embedding->normalize;
  return info;
}

// An ensemble has no single model file, so the digest, size and embedding fields keep their
// defaults; ensemble_assets carries the digests file by file instead.
ModelInfo ensemble_info(const std::string& directory_name, const AudioEnsembleManifest& manifest) {
  ModelInfo info;
  info.id = is_valid_utf8(directory_name) ? directory_name : manifest.id;
  info.model_type = ModelType::AudioClassifier;
  info.is_default = manifest.is_default;
  info.version = manifest.version;
  info.description = manifest.description;
  return info;
}

// Adds the entry's ModelInfo, or logs why it is skipped.
void list_entry(const std::filesystem::directory_entry& entry, std::vector<ModelInfo>& models) {
  std::error_code ec;
  const std::filesystem::path path = entry.path();
  const bool is_directory = std::filesystem::is_directory(path, ec);
  if (ec) return warn("skipping entry with unreadable metadata " + path.string() + ": " + ec.message());
  if (!is_directory) return;
  const std::filesystem::path manifest_path = path / "manifest.toml";
  // An absent file gives false with ec clear. A set ec means the check itself failed, for example
  // on a directory that may not be searched, and the entry is then skipped rather than taken for
  // one without a manifest.
  const bool has_manifest = std::filesystem::exists(manifest_path, ec);
  if (ec) return warn("skipping manifest with unreadable existence-check " + manifest_path.string() + ": " + ec.message());
  const std::filesystem::path ensemble_path = path / "ensemble.toml";
  const bool has_ensemble = std::filesystem::exists(ensemble_path, ec);
  if (ec) return warn("skipping ensemble with unreadable existence-check " + ensemble_path.string() + ": " + ec.message());
  // Tested before either file is loaded, so neither format silently wins. A directory with neither
  // file passes both branches below and is left out without a warning.
  if (has_manifest && has_ensemble)
    return warn("skipping ambiguous model directory " + path.string() + ": both manifest.toml and ensemble.toml exist");
  if (has_manifest) {
    auto manifest = load_manifest(manifest_path);
    if (!manifest) return warn("skipping unloadable manifest " + manifest_path.string() + ": " + manifest.error().message());
    models.push_back(model_info(path.filename().string(), *manifest));
  } else if (has_ensemble) {
    auto manifest = load_audio_ensemble_manifest(ensemble_path);
    if (!manifest)
      return warn("skipping unloadable audio ensemble " + ensemble_path.string() + ": " + manifest.error().message());
    models.push_back(ensemble_info(path.filename().string(), *manifest));
  }
}

Result<VerifyResult> verify_model_files(const std::filesystem::path& directory, const ModelManifest& manifest) {
  VerifyResult result;
  // With nothing declared there is nothing to compare, so this returns before touching the disk: a
  // missing model file goes unreported in this case.
  if (!manifest.onnx_sha256 && !manifest.onnx_size_bytes) {
    result.status = VerifyResult::Status::NoChecksum;
    return result;
  }
  const std::filesystem::path model_path = directory / manifest.file;
  // The file must exist and be readable, whichever check comes first.
  std::error_code ec;
  const std::uint64_t actual_size = std::filesystem::file_size(model_path, ec);
  if (ec) return io_error(ec.message() + ": " + model_path.string());
  if (manifest.onnx_size_bytes) {
    const std::uint64_t actual = actual_size;
    // The size is compared first because it costs no read. If 1000 bytes are declared and the file
    // has 990, the result is SizeMismatch with 1000 and 990, and the file is never hashed.
    if (actual != *manifest.onnx_size_bytes) {
      result.status = VerifyResult::Status::SizeMismatch;
      result.expected_size = *manifest.onnx_size_bytes;
      result.actual_size = actual;
      return result;
    }
  }
  if (manifest.onnx_sha256) {
    ZEMBREL_ASSIGN(std::string actual, hash_file(model_path));
    // The digests are compared as text, character for character, so a difference in letter case
    // alone counts as a mismatch.
    if (actual != *manifest.onnx_sha256) {
      result.status = VerifyResult::Status::ChecksumMismatch;
      result.expected_hash = *manifest.onnx_sha256;
      result.actual_hash = std::move(actual);
      return result;
    }
  }
  // Nothing has been written to result on this path, so its default status is what reports
  // success.
  return result;
}

// One file an ensemble names, with its digest and, for models, its exact size.
struct EnsembleAsset {
  // Both references borrow from the manifest, which must outlive each EnsembleAsset built from it.
  // verify_ensemble_files ensures this by keeping the manifest in a local for the whole loop.
  const std::string& file;
  const std::string& sha256;
  std::optional<std::uint64_t> size_bytes;
};

// No size is declared for front-end files, so verify_asset skips its size comparison and uses the
// general byte limit for them.
std::vector<EnsembleAsset> frontend_assets(const CachedSpectrogramConfig& frontend) {
  return {{frontend.window_file, frontend.window_sha256, std::nullopt},
          {frontend.filterbank_file, frontend.filterbank_sha256, std::nullopt}};
}

// In verification order: labels, front end, members; then the auxiliary's labels, front end, model.
std::vector<EnsembleAsset> ensemble_assets(const AudioEnsembleManifest& manifest) {
  std::vector<EnsembleAsset> assets = {{manifest.labels_file, manifest.labels_sha256, std::nullopt}};
  // The returned vector lives until the loop ends. push_back copies the entries, but their
  // references point at the manifest's strings, not at the vector, so they stay valid afterwards.
  for (EnsembleAsset& asset : frontend_assets(manifest.frontend)) assets.push_back(asset);
  for (const AudioEnsembleMember& member : manifest.members)
    assets.push_back({member.file, member.sha256, member.size_bytes});
  if (const auto& auxiliary = manifest.auxiliary) {
    assets.push_back({auxiliary->labels_file, auxiliary->labels_sha256, std::nullopt});
    for (EnsembleAsset& asset : frontend_assets(auxiliary->frontend)) assets.push_back(asset);
    assets.push_back({auxiliary->file, auxiliary->sha256, auxiliary->size_bytes});
  }
  return assets;
}

// The first mismatch, or nothing. Only regular files are opened, without blocking.
Result<std::optional<VerifyResult>> verify_asset(const std::filesystem::path& directory, const EnsembleAsset& asset) {
  ZEMBREL_ASSIGN(AssetFile file, AssetFile::open(directory / asset.file, "audio ensemble file"));
  VerifyResult result;
  // Size and contents are both taken from the one AssetFile opened above, not from a second lookup
  // by path.
  if (asset.size_bytes && file.size() != *asset.size_bytes) {
    result.status = VerifyResult::Status::SizeMismatch;
    result.expected_size = *asset.size_bytes;
    result.actual_size = file.size();
    return std::optional<VerifyResult>(result);
  }
  // Passes the declared size, which is known to equal file.size() by now, or
  // kMaxEnsembleAssetBytes when none is declared.
  ZEMBREL_ASSIGN(std::vector<std::uint8_t> bytes, file.read_all(asset.size_bytes.value_or(kMaxEnsembleAssetBytes)));
  std::string actual = sha256_hex(bytes);
  // An empty optional in a successful Result means this asset matched, and the caller's loop moves
  // on to the next one.
  if (actual == asset.sha256) return std::optional<VerifyResult>();
  result.status = VerifyResult::Status::ChecksumMismatch;
  result.expected_hash = asset.sha256;
  result.actual_hash = std::move(actual);
  return std::optional<VerifyResult>(result);
}

Result<VerifyResult> verify_ensemble_files(const std::filesystem::path& directory) {
  // The loader runs again on each call, so the digests compared are those in ensemble.toml now.
  ZEMBREL_ASSIGN(AudioEnsembleManifest manifest, load_audio_ensemble_manifest(directory / "ensemble.toml"));
  for (const EnsembleAsset& asset : ensemble_assets(manifest)) {
    ZEMBREL_ASSIGN(std::optional<VerifyResult> mismatch, verify_asset(directory, asset));
    if (mismatch) return *mismatch;
  }
  return VerifyResult{};
}

}  // namespace

Result<bool> manifest_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing file is an ordinary false; only a failed check becomes an Error, so callers can tell
  // the two apart.
  bool exists = std::filesystem::exists(path, ec);
  if (ec) return io_error(ec.message() + ": " + path.string());
  return exists;
}

Error ambiguous_model_directory(const std::filesystem::path& directory) {
  return Error::of(ErrorKind::InvalidAudioEnsembleManifest,
                   "model directory '" + directory.string() + "' contains both manifest.toml and ensemble.toml");
}

Result<void> validate_model_id(std::string_view id) {
  // The order picks the most telling message: "/a" would also fail the separator test, but is
  // reported as an absolute path. "a/b" gets as far as the separator test.
  if (id.starts_with('/') || id.starts_with('\\')) return traversal("absolute path not allowed", id);
  if (has_path_component(id, "..")) return traversal("parent directory traversal not allowed", id);
  if (id.find_first_of("/\\") != std::string_view::npos) return traversal("path separators not allowed", id);
  // A NUL byte would silently cut the path short at the operating system.
  if (id.find('\0') != std::string_view::npos) return traversal("NUL byte not allowed", id);
  return Ok{};
}

std::vector<ModelInfo> list_available_models(const std::filesystem::path& model_dir) {
  std::vector<ModelInfo> models;
  std::error_code ec;
  std::filesystem::directory_iterator it(model_dir, ec);
  // A model directory that is missing or cannot be opened gives an empty list, with no warning.
  if (ec) return models;
  for (std::filesystem::directory_iterator end; it != end;) {
    list_entry(*it, models);
    // increment(ec) reports failure through ec, where ++ would throw. After a failure the scan
    // cannot continue, so the models gathered so far are returned.
    it.increment(ec);
    if (ec) {
      warn("skipping unreadable directory entry in " + model_dir.string() + ": " + ec.message());
      break;
    }
  }
  return models;
}

Result<VerifyResult> verify_model(const std::filesystem::path& model_dir, std::string_view id) {
  // Must come before the join below: an absolute id would replace model_dir in the path, and ".."
  // would climb out of it.
  ZEMBREL_TRY(validate_model_id(id));
  const std::filesystem::path directory = model_dir / std::string(id);
  ZEMBREL_ASSIGN(bool has_ensemble, manifest_file_exists(directory / "ensemble.toml"));
  if (has_ensemble) {
    ZEMBREL_ASSIGN(bool has_manifest, manifest_file_exists(directory / "manifest.toml"));
    if (has_manifest) return ambiguous_model_directory(directory);
    return verify_ensemble_files(directory);
  }
  // There was no ensemble.toml, so manifest.toml is loaded without a separate existence check, and
  // a failure to load it is returned as the loader's error.
  ZEMBREL_ASSIGN(ModelManifest manifest, load_manifest(directory / "manifest.toml"));
  return verify_model_files(directory, manifest);
}

namespace {

// Levenshtein distance, one row at a time.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // After pass i, row[j] is the distance between the first i bytes of a and the first j bytes of
  // b. For "cat" and "cut" the row goes 0 1 2 3, then 1 0 1 2, then 2 1 1 2, and ends in 1.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite, because the next column needs the previous pass's value here
      // as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Looks only for the presence of a manifest and loads none, so directories that listing would skip
// as ambiguous or unloadable are still named.
std::vector<std::string> model_directory_names(const std::filesystem::path& model_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(model_dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path path = it->path();
    // Kept apart from ec, which the loop condition tests: a failed look at one entry must not end
    // the scan.
    std::error_code look;
    if (!std::filesystem::is_directory(path, look)) continue;
    if (std::filesystem::exists(path / "manifest.toml", look) || std::filesystem::exists(path / "ensemble.toml", look))
      names.push_back(path.filename().string());
  }
  return names;
}

}  // namespace

Error model_not_found(const std::filesystem::path& model_dir, std::string_view id) {
  constexpr std::size_t kShown = 3;
  Error error = Error::of(ErrorKind::ManifestNotFound, (model_dir / id / "manifest.toml").string());
  std::vector<std::pair<std::size_t, std::string>> ranked;
  // std::move is only a cast here; the string is moved when the pair is built, after edit_distance
  // has read it.
  for (std::string& name : model_directory_names(model_dir)) ranked.emplace_back(edit_distance(id, name), std::move(name));
  if (ranked.empty()) return std::move(error).with_note("no model identifiers are available in " + model_dir.string());
  // Pairs sort by distance, then by name, so ties do not depend on directory order. For id "cut",
  // the names "dog", "cup" and "cat" score 3, 1 and 1 and are shown as 'cat', 'cup', 'dog'. No
  // distance is too great to be shown.
  std::sort(ranked.begin(), ranked.end());
  std::string note = "closest available identifiers:";
  for (std::size_t i = 0; i < ranked.size() && i < kShown; ++i) note += (i > 0 ? ", '" : " '") + ranked[i].second + "'";
  return std::move(error).with_note(std::move(note));
}

}  // namespace zembrel
