#include "encodercard.h"
