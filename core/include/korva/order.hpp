// Display order of cells: Hilbert-curve keys and viewer positions.
#pragma once

namespace korva {}  // namespace korva
