// What a machine folder does with what it finds at its path: a folder of its own kept, one of
// a trusted owner that others may change closed, another account's folder moved aside to a
// fresh name, a link removed as itself and the folder made anew, a file left and the folder
// refused.
#include "platform/machine_folder.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::platform {
namespace {

TEST(MachineFolderStep, EachFindingHasItsStep) {
    const struct {
        std::optional<ForeignChange> why;
        MachineFolderStep step;
    } cases[] = {
        {std::nullopt, MachineFolderStep::Use},
        {ForeignChange::Access, MachineFolderStep::Close},
        {ForeignChange::Owner, MachineFolderStep::MoveAside},
        {ForeignChange::ReparsePoint, MachineFolderStep::Replace},
        {ForeignChange::NotFolder, MachineFolderStep::Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(machine_folder_step(c.why), c.step)
            << (c.why ? foreign_change_text(*c.why) : "nothing");
}

TEST(MachineFolderStep, AFolderMovedAsideGoesBesideItUnderAFreshName) {
    const std::filesystem::path folder = std::filesystem::path("data") / "TarnwickAgent";
    auto first = machine_folder_aside_path(folder);
    auto second = machine_folder_aside_path(folder);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->parent_path(), folder.parent_path());
    const std::string name = first->filename().string();
    const std::string head = "TarnwickAgent" + std::string(MACHINE_FOLDER_ASIDE);
    ASSERT_TRUE(name.starts_with(head)) << name;
    EXPECT_EQ(name.size(), head.size() + 32) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", head.size()), std::string::npos) << name;
    EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace tarnwick::platform
