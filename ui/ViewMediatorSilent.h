#pragma once
// The window-less mediator of silent runs and of the elevated child.
#include "ui/RecordingViewMediator.h"

class ViewMediatorSilent : public RecordingViewMediator {};
