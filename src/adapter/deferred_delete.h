#pragma once

// Signal handlers run inside our calls, and a handler may free the very
// object that emits (dropping the last reference to a Reference frees it at
// once). The engine's destroy callback then runs while the emitting call is
// still on the stack, and deleting the object there would leave that call
// running on freed memory.
//
// DeferredDelete counts the emitting calls on the stack. A destroy during one
// only marks the object freed (the class shuts it down and forgets its
// owner), and the outermost emitting call deletes it on its way out.

namespace zeq::adapter {

class DeferredDelete {
public:
    // For the destroy callback: true when an emitting call is on the stack;
    // the object is then marked freed and must not be deleted here.
    bool postpone_while_emitting() {
        if (depth_ == 0) {
            return false;
        }
        freed_ = true;
        return true;
    }

    // The engine freed the object during an emitting call: nothing more is
    // emitted or queued.
    bool freed() const { return freed_; }

    // Runs `call` as an emitting call of `object` (the object that holds this
    // guard). When the engine freed the object meanwhile and this was the
    // outermost emitting call, the object is deleted before this returns, so
    // a caller touches nothing of it afterwards.
    template <typename Object, typename Call>
    void emitting(Object* object, Call&& call) {
        ++depth_;
        call();
        --depth_;
        if (depth_ == 0 && freed_) {
            delete object;
        }
    }

private:
    int depth_ = 0;
    bool freed_ = false;
};

}  // namespace zeq::adapter
