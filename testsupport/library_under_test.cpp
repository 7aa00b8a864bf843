#include "kdxtest/library_under_test.h"

#include "geometry.h"
#include "kdxtest/fake_card.h"
#include "paramfile.h"
#include "state.h"

namespace kdx::test {

struct LibraryUnderTest::Impl {
    LibraryState st;
    RecordingBus card;
};

LibraryUnderTest::LibraryUnderTest() : impl_(std::make_unique<Impl>()) {}
LibraryUnderTest::~LibraryUnderTest() = default;

int32_t LibraryUnderTest::read_parameter(ParameterBlock &out) {
    return kdx::read_parameter(impl_->st, impl_->card.io(), &out);
}
double LibraryUnderTest::bar_length() const { return impl_->st.BarLength; }
int32_t LibraryUnderTest::card_address() const { return impl_->st.CardAddress.load(); }

int32_t LibraryUnderTest::measure(const CountTriple &counts, Vector3 &point) {
    impl_->card.set_counts(impl_->st.CardAddress.load(), counts);
    CountTriple read{};
    try {
        kdx::measure(impl_->st, impl_->card.io(), &point, &read);
    } catch (const MeasurementFailure &f) {
        return f.code();
    }
    return 0;
}

} // namespace kdx::test
