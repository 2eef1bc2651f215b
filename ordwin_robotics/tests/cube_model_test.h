/*
 * Gives each test its own scratch folder holding a unit cube model, plus an engine context. SetUp
 * creates them before the test body runs, and TearDown destroys the context before deleting the
 * folder.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "bot_test_models.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_physics/tarvo_context.h"

namespace ordwin::robotics {

// A test with an engine context and a temporary folder holding the unit cube as "cube.tarvo.h5".
class CubeModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the trailing X characters in place, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/ordwin_cube_model_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _folder = pattern;
        _context = tarvo::CreateContext(0);
        ASSERT_NE(_context, nullptr);
        tarvo::Error cube;
        WriteUnitCubeModel(_folder / "cube.tarvo.h5", cube);
        ASSERT_TRUE(cube.IsOK()) << cube.GetMessage();
    }
    void TearDown() override {
        tarvo::DestroyContext(_context);
        std::filesystem::remove_all(_folder);
    }
    std::filesystem::path Cube() const { return _folder / "cube.tarvo.h5"; }

    std::filesystem::path _folder;
    tarvo::Context* _context = nullptr;
    FileBotLoader _loader;
};

} // namespace ordwin::robotics
