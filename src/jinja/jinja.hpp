#pragma once

// The template engine: values, contexts, environments and compiled templates.
#include "jinja/context.hpp"      // IWYU pragma: export
#include "jinja/environment.hpp"  // IWYU pragma: export
#include "jinja/error.hpp"        // IWYU pragma: export
#include "jinja/template.hpp"     // IWYU pragma: export
#include "jinja/value.hpp"        // IWYU pragma: export
