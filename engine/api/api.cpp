#include "engine/api/api.h"

namespace vel::api {

Table Fn;

}  // namespace vel::api
