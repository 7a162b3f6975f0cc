#include "core/decode/fault.h"

#include <stdexcept>

namespace sumbra::decode {

void RaiseFault(std::string text) { throw Fault(std::move(text)); }

void RaiseIndexFault(int64_t index, size_t length) {
  throw Fault("indice hors limites [" + std::to_string(index) + "] pour une longueur de " +
              std::to_string(length));
}

std::string FaultText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Fault& f) {
    return f.Text();
  } catch (const std::bad_alloc&) {
    return "mémoire insuffisante";
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "faute inconnue";
  }
}

}  // namespace sumbra::decode
