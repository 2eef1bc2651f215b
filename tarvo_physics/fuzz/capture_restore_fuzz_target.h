#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::fuzz {

// Restores one outside image into a small scene registry (entities with rigid states over two
// component pages, vector slices of several lengths, step bounds, the scene time and step count),
// the way RestoreStateFromBytes does, and into real scenes on the ground, two steps in (a
// 1,000 kg cube on a 1 kg slab; a three-joint arm under its pose controller; a soft cube; a rod;
// a free four-link robot lying on the ground; a box held by its pivot's position target),
// which an accepted image then steps three times: every placement must stay finite. A refused image must leave the registry and the scene exactly as they were, which
// is checked by capturing before and after; an accepted one is undone afterwards so that every
// input meets the same state. Returns whether either took the image.
bool RunCaptureRestore(const uint8_t* data, size_t size);

// The image of that registry as built, and of the slab's stepped scene: the seeds of the corpus.
std::vector<uint8_t> CaptureRestoreSeedImage();
std::vector<uint8_t> CaptureRestoreSceneSeedImage();
// The images of every stepped scene, by name ("stepped_<scene>"): seeds that each scene takes.
std::vector<std::pair<std::string, std::vector<uint8_t>>> CaptureRestoreSceneSeedImages();

// Images of that registry with one value no step can take (step sizes Scene::Step refuses, a pose
// that is not finite, a byte past the footer), by name: seeds that a restore must refuse.
std::vector<std::pair<std::string, std::vector<uint8_t>>> CaptureRestoreDamagedImages();

} // namespace tarvo::fuzz
