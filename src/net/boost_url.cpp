// Boost.URL is used header-only; its implementation is compiled here, once
// for the whole program.
#include <boost/url/src.hpp>
