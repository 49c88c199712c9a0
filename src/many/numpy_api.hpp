// The NumPy C API of the batch engine: the shared table (frame/numpy_api.hpp).
#pragma once

#include "frame/numpy_api.hpp"
