// Boost.JSON's compiled part, for builds that have no prebuilt library of it.
#include <boost/json/src.hpp>
