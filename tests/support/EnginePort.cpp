/*
 * Sets port number and speed between closing and reopening the engine.
 */
#include "EnginePort.h"

namespace korrin::testkit {

bool OpenPort(DlInterface& engine, int comNumber) {
    engine.Close();
    engine.SetPortA(comNumber);
    engine.SetBaudRate(9600);
    return engine.Open();
}

}  // namespace korrin::testkit
