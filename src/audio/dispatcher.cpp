#include "audio/dispatcher.h"

namespace velamor {

void run_translation_dispatcher(AppHandlePtr, Receiver<TranslationRequest> requests) {
  while (requests.recv()) {
  }
}

}  // namespace velamor
