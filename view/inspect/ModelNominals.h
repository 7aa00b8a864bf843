// Nominals from the part's model in the features table: the fitted
// features' points go to the inspection's worker, which finds the face they
// lie on; its answers come back into the features, the newest only.
#pragma once

namespace kdx::view {

class Inspection;
class Measurement;

// For the window's life: asks again whenever the features, the model, its
// pose, the tip or the tolerance change.
void linkModelNominals(Inspection &ins, Measurement &m);

} // namespace kdx::view
