// Outgoing calls to the support web service.
#pragma once
