// Statistical kernels over per-gene and per-group summaries.
#pragma once

namespace korva {}  // namespace korva
