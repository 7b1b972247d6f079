// libkorva: all compute kernels, numerical helpers and result records.
#pragma once

#include "parallel.hpp"
#include "sparse.hpp"
#include "csr.hpp"
#include "stats.hpp"
#include "order.hpp"
#include "rank_sums.hpp"
