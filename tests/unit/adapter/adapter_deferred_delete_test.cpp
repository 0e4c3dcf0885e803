/*
 * Checks that DeferredDelete holds back deleting an object that is freed during one of its own
 * emissions until the outermost emitting call returns. Emitter::destroy first asks
 * postpone_while_emitting and deletes only when that returns false. emit wraps a handler in
 * emitting, which receives the object so it can delete it once the call unwinds. deleted_count
 * lives outside the object, so tests can see the destructor run after the object is gone.
 */
#include <gtest/gtest.h>

#include "adapter/deferred_delete.h"

namespace zeq::adapter {
namespace {

// Stands in for an engine class: `destroy` is what the engine's destroy
// callback does, `emit` runs a handler inside an emitting call.
struct Emitter {
    explicit Emitter(int& deleted) : deleted_count(deleted) {}
    ~Emitter() { ++deleted_count; }

    static void destroy(Emitter* self) {
        // True while an emission is on the stack; the deletion is then recorded and left to the
        // emitting call.
        if (self->deferred_delete.postpone_while_emitting()) {
            return;
        }
        delete self;
    }

    template <typename Handler>
    void emit(Handler&& handler) {
        deferred_delete.emitting(this, [this, &handler] { handler(*this); });
    }

    int& deleted_count;
    DeferredDelete deferred_delete;
};

TEST(EngineDeferredDelete, FreedOutsideAnEmissionGoesAtOnce) {
    int deleted = 0;
    auto* emitter = new Emitter(deleted);
    emitter->emit([](Emitter&) {});
    EXPECT_EQ(deleted, 0) << "an emission that frees nothing deletes nothing";
    Emitter::destroy(emitter);
    EXPECT_EQ(deleted, 1);
}

TEST(EngineDeferredDelete, FreedByAHandlerGoesWhenTheEmissionReturns) {
    int deleted = 0;
    auto* emitter = new Emitter(deleted);
    int deleted_inside = -1;
    bool freed_inside = false;
    emitter->emit([&](Emitter& self) {
        Emitter::destroy(&self);
        deleted_inside = deleted;
        // freed() reports the pending deletion while the object is still alive.
        freed_inside = self.deferred_delete.freed();
    });
    EXPECT_EQ(deleted_inside, 0) << "deleted while its emitting call was on the stack";
    EXPECT_TRUE(freed_inside);
    EXPECT_EQ(deleted, 1);
}

TEST(EngineDeferredDelete, NestedEmissionsDeleteOnlyAtTheOutermost) {
    int deleted = 0;
    auto* emitter = new Emitter(deleted);
    int deleted_after_inner = -1;
    emitter->emit([&](Emitter& outer) {
        // The inner emit returns first but must not delete, because the outer handler is still
        // running inside the object.
        outer.emit([](Emitter& inner) { Emitter::destroy(&inner); });
        deleted_after_inner = deleted;
    });
    EXPECT_EQ(deleted_after_inner, 0) << "the inner call deleted what the outer one still runs in";
    EXPECT_EQ(deleted, 1);
}

}  // namespace
}  // namespace zeq::adapter
