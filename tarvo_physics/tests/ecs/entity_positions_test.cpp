#include <gtest/gtest.h>

#include <vector>

#include "ecs/tarvo_entity_positions.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;

// Both ways of looking up: entities made together (a flat table) and entities far apart (a
// sorted list). An entity outside the list, one whose index was reused (another version) and the
// empty list find nothing.
TEST(EntityPositions, FindsEachEntityOfTheListAndNothingElse) {
    for (const int gap : {0, 1000}) {
        SCOPED_TRACE(gap);
        Registry reg;
        std::vector<entt::entity> list;
        for (int i = 0; i < 50; ++i) {
            list.push_back(reg.create());
            for (int k = 0; k < gap; ++k) {
                reg.create();
            }
        }
        const entt::entity outside = reg.create();
        // The list in another order than made, so that a position is not an entity index.
        std::swap(list[3], list[40]);
        const entt::entity reused = list[7];
        reg.destroy(reused);
        list[7] = reg.create(); // the same index, the next version
        EntityPositions positions;
        positions.Build(Span<const entt::entity>(list.data(), list.size()));
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(positions.Find(list[i]), int32_t(i));
        }
        EXPECT_EQ(positions.Find(outside), -1);
        EXPECT_EQ(positions.Find(reused), -1);
        EXPECT_EQ(positions.Find(entt::entity(entt::null)), -1);
    }
    EntityPositions none;
    none.Build({});
    Registry reg;
    EXPECT_EQ(none.Find(reg.create()), -1);
}

} // namespace
} // namespace tarvo
