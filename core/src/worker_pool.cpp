#include "worker_pool.hpp"
