#pragma once
// The windowed user instance: its window on the display, the installer's pages in it, and the main
// loop until the workflow ends the application.
class ApplicationContext;
class ViewMediatorUI;

// The exit code; 1 (after saying why on the standard error) when there is no display.
int RunWindowed(ApplicationContext& context, ViewMediatorUI& mediator);
