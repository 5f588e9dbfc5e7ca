// Everything a function author needs: include this one header.
#ifndef OZO_OZO_H_
#define OZO_OZO_H_

#include "ozo/client.h"
#include "ozo/config.h"
#include "ozo/context.h"
#include "ozo/error.h"
#include "ozo/log.h"
#include "ozo/main.h"
#include "ozo/register.h"

#endif  // OZO_OZO_H_
