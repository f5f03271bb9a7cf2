#pragma once
// The packet channel between the user instance and the elevated child.
class CommandLineParser;

class MessageGateway {
public:
    // Opens the channel to the other instance. False when it cannot be opened.
    bool InitMessageGateway(const CommandLineParser& arguments);
    // Blocks until the gateway's thread has ended.
    void waitForIPCChannel();
};
