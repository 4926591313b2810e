// A shared pointer replaced by one thread while others load it: every load is an object whole as
// it was stored, never older than one loaded before, and a replaced object lives exactly as long
// as somebody holds it.
#include "lib/atomic_shared.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qznn::lib {
namespace {

struct Stored {
    uint64_t n = 0;
    std::string text;  // made from n: a torn or freed object shows a text that does not match
};

std::shared_ptr<const Stored> make(uint64_t n) {
    return std::make_shared<const Stored>(Stored{n, "stored " + std::to_string(n) + std::string(40, 'x')});
}

TEST(AtomicShared, ReadersSeeWholeObjectsInTheOrderTheyWereStored) {
    constexpr uint64_t kStores = 20'000;
    AtomicShared<const Stored> shared(make(0));
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::vector<std::string> faults(4);
    for (std::size_t r = 0; r < faults.size(); ++r)
        readers.emplace_back([&, r] {
            uint64_t last = 0;
            while (!done.load()) {
                const std::shared_ptr<const Stored> got = shared.Load();
                if (!got || got->text != make(got->n)->text) {
                    faults[r] = "an object not as stored";
                    return;
                }
                if (got->n < last) {
                    faults[r] = "object " + std::to_string(got->n) + " after " + std::to_string(last);
                    return;
                }
                last = got->n;
            }
        });
    for (uint64_t n = 1; n <= kStores; ++n) shared.Store(make(n));
    done = true;
    for (auto& t : readers) t.join();
    for (const std::string& f : faults) EXPECT_EQ(f, "");
    EXPECT_EQ(shared.Load()->n, kStores);
}

TEST(AtomicShared, AReplacedObjectLivesWhileHeldAndNoLonger) {
    AtomicShared<const Stored> shared(make(1));
    std::shared_ptr<const Stored> held = shared.Load();
    const std::weak_ptr<const Stored> first = held;
    shared.Store(make(2));
    ASSERT_FALSE(first.expired());  // the reader's copy stays as it was
    EXPECT_EQ(held->n, 1u);
    held.reset();
    EXPECT_TRUE(first.expired());

    const std::weak_ptr<const Stored> second = shared.Load();
    shared.Store(nullptr);
    EXPECT_TRUE(second.expired());  // nobody held it: released by the store
    EXPECT_EQ(shared.Load(), nullptr);
}

}  // namespace
}  // namespace qznn::lib
