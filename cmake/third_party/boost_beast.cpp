// Beast's compiled part, built once (BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
