#include "platform/async/GObjectPtr.h"

#include <cstring>
#include <new>
#include <span>

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

GObject* newObject()
{
    return G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
}

} // namespace

TEST(GObjectWeakPtr, ReadsNullOnceItsObjectIsGoneAndOnlyThen)
{
    GObject* first = newObject();
    GObject* second = newObject();
    GObjectWeakPtr<GObject> weak(first);
    EXPECT_EQ(weak.get(), first);

    // Pointed elsewhere: the first object's end no longer concerns it.
    weak.reset(second);
    g_object_unref(first);
    EXPECT_EQ(weak.get(), second);

    g_object_unref(second);
    EXPECT_EQ(weak.get(), nullptr);
    EXPECT_FALSE(weak);
}

TEST(GObjectWeakPtr, GoneBeforeItsObjectLeavesNothingBehindOnIt)
{
    GObject* object = newObject();
    // The pointers live in a buffer of our own, so a registration left behind shows: GLib would
    // clear the pointer's old place when the object goes.
    alignas(GObjectWeakPtr<GObject>) unsigned char place[2][sizeof(GObjectWeakPtr<GObject>)];
    auto* weak = new (place[0]) GObjectWeakPtr<GObject>(object);
    auto* again = new (place[1]) GObjectWeakPtr<GObject>;
    again->reset(object);
    again->reset(object); // the same object again: still one registration
    weak->~GObjectWeakPtr();
    again->~GObjectWeakPtr();
    std::memset(place, 0xab, sizeof place);

    g_object_unref(object);
    for (unsigned char byte : std::span(&place[0][0], sizeof place))
        ASSERT_EQ(byte, 0xab);
}
