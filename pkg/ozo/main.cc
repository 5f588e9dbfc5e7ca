/*
 * Builds the client from the configuration, runs its loop and closes it, returning the loop's
 * error.
 */
#include "ozo/main.h"

#include "ozo/client.h"
#include "ozo/config.h"

namespace ozo {

Error Main() {
  Result<RuntimeConfig> config = NewRuntimeConfig();
  if (!config.ok()) return config.error();
  OzoClient client = NewOzoClient(*config, 0);
  Error err = client.WaitInvoke();
  client.Close();
  return err;
}

}  // namespace ozo
