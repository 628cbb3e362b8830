#include "EnginePort.h"

namespace testkit {

bool OpenPort(DlInterface& engine, int comNumber) {
    engine.Close();
    engine.SetPortA(comNumber);
    engine.SetBaudRate(9600);
    return engine.Open();
}

}  // namespace testkit
