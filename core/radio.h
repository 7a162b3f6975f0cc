// Internet radio: the directory search, favourites, tunings and the stream
// relay. Not built yet: its routes answer 501 until the feature fills this
// class.
#pragma once

namespace sumbra {

namespace http {
class Mux;
}

class Radio {};

void RegisterRadioRoutes(http::Mux& m, Radio& radio);

}  // namespace sumbra
